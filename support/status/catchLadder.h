// The one conversion from an exception back into a status, wherever
// exceptions meet a boundary that reports in a status: the daemon's start-up
// and run phases (server), the RPC boundary's conversion into the error the
// client reads (CommandRunner, for zuerr exceptions and allocation failures),
// and, through applyCatchLadderToAll, the demotion function that adaptors call
// (DemotionContext), the client library's API functions (apiBoundary) and the
// translator's entry points and native Lua functions (luaNative).
//
// Order of the catches, each under the severity rule (a status that already
// holds an error keeps it, and nothing of the exception is written):
//   zusarn::ThriftStatus      its code; when set, its description becomes the payload
//   TApplicationException,    -52024 (or the boundary's own communications
//   TTransportException,        fault) with "error_constant", the location and
//   TProtocolException          "Thrift::<class>" holding what()
//   zuerr::ExceptionBase      its status is merged (the payload moves)
//   std::bad_alloc            -52000 with the location only
//   std::exception            -52003 with "error_constant", the location and
//                               "std_exception_what"
// Anything else propagates from applyCatchLadder: a caller that may let
// nothing pass, a C boundary, uses applyCatchLadderToAll.
//
// Usage, inside a handler that caught everything:
//   try { ... } catch (...) { zuerr::applyCatchLadder(status, kUnit.at(kLine)); }
// or
//   zuerr::runWithCatchLadder(status, kUnit.at(kLine), [&] { ... });
#pragma once

#include <cstdint>
#include <utility>

#include "status/errorTable.h"
#include "status/status.h"
#include "status/throwError.h"

namespace zuerr {

// The code and "error_constant" that the RPC-library rows write.
using CommunicationsFault = ErrorCode;

inline constexpr CommunicationsFault kCommunicationsFault = errors::kCommunicationsFault;

// Must be called while an exception is being handled (inside a catch block).
// Rethrows whatever the ladder does not catch.
void applyCatchLadder(Status* status, const SourceLocation& where,
                      const CommunicationsFault& rpcFault = kCommunicationsFault);

// The ladder, and then anything it does not catch becomes -52003
// "nZUORSAS100::tStatus::kSoftwareFault" at otherWhere with otherDetails.
// Must be called while an exception is being handled; never throws.
void applyCatchLadderToAll(Status* status, const SourceLocation& where,
                           const SourceLocation& otherWhere, const ErrorDetails& otherDetails,
                           const CommunicationsFault& rpcFault = kCommunicationsFault) noexcept;

template <class F>
void runWithCatchLadder(Status* status, const SourceLocation& where, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    applyCatchLadder(status, where);
  }
}

template <class F>
void runWithCatchLadder(Status* status, const SourceLocation& where,
                        const CommunicationsFault& rpcFault, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    applyCatchLadder(status, where, rpcFault);
  }
}

}  // namespace zuerr
