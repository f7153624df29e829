// How every exported function of the library reports: the client's catch
// ladder, the library's own refusals and the checks of text arguments.
#pragma once

#include <string>

#include "status/catchLadder.h"
#include "status/status.h"

namespace zusarn {
namespace client {

// What the RPC-library rows of the ladder write while a session connects:
// the daemon counts as unreachable.
extern const zuerr::CommunicationsFault kServiceNotAvailable;

// The catch ladder of the library; call it inside a catch block. On top of
// the shared ladder: an error reply whose code is not negative is a broken
// reply (rpcFault, with the received text under "zusarnapi_debug"), never a
// success; and nothing escapes, not even an exception no row names.
void convertExceptionToStatus(
    zuerr::Status* status, const zuerr::SourceLocation& where,
    const zuerr::CommunicationsFault& rpcFault = zuerr::kCommunicationsFault) noexcept;

// The library's own refusal: -52005 with text under "zusarnapi_debug". A
// null status is left alone.
void refuse(zuerr::Status* status, const zuerr::SourceLocation& where, const char* text) noexcept;
void refuse(zuerr::Status* status, const zuerr::SourceLocation& where, const char* text,
            const char* suffix) noexcept;

// A text argument as an owned string; a null text throws
// std::invalid_argument, which the ladder reports as -52003.
std::string textArgument(const char* text);

}  // namespace client
}  // namespace zusarn
