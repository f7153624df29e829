/*
 * Turns exceptions and refused arguments into codes and debug text on a zuerr::Status, so that
 * none of these errors leaves as a C++ exception. convertExceptionToStatus rethrows the exception
 * being handled to sort it, while the refuse overloads report an invalid parameter without any
 * exception. When the longer text cannot be built, the same code and location are written without
 * it.
 */
#include "apiBoundary.h"

#include <stdexcept>

#include "APIv1_types.h"
#include "status/throwError.h"

namespace zusarn {
namespace client {

namespace {

constexpr const char* kMemberDebug = zuerr::members::kZusarnapiDebug;

const char kNullText[] = "A text argument is NULL";
const char kUnexpectedException[] = "An exception of unknown type was caught";
const char kNonNegativeError[] = "Error reply with the non-negative code ";
const char kNonNegativeErrorText[] = " and the description ";

void reportBrokenErrorReply(zuerr::Status* status, const zuerr::SourceLocation& where,
                            const zuerr::CommunicationsFault& rpcFault,
                            const zusarn::ThriftStatus& reply) noexcept {
  // Declared outside the try block because the text is still needed after it. A reply with code 0
  // and description "ok" gives "Error reply with the non-negative code 0 and the description ok".
  std::string received;
  try {
    received =
        kNonNegativeError + std::to_string(reply.code) + kNonNegativeErrorText + reply.description;
  } catch (...) {
    // Out of memory for the text: the code and location still tell what happened.
    zuerr::setError(status, rpcFault, where);
    return;
  }
  zuerr::setError(status, rpcFault, where, zuerr::ErrorDetails().text(kMemberDebug, received));
}

}  // namespace

const zuerr::CommunicationsFault kServiceNotAvailable =
    zuerr::errors::kErrorSarnServiceNotAvailable;

void convertExceptionToStatus(zuerr::Status* status, const zuerr::SourceLocation& where,
                              const zuerr::CommunicationsFault& rpcFault) noexcept {
  if (status == nullptr) return;
  const zuerr::ErrorDetails unexpected =
      zuerr::ErrorDetails().text(kMemberDebug, kUnexpectedException);
  try {
    // Rethrows the exception that the caller's catch block is handling. With no exception in
    // flight this would end the process through std::terminate.
    throw;
  } catch (const zusarn::ThriftStatus& reply) {
    // Zero is included: passing such a code on would read as success although the call threw.
    if (reply.code >= 0) {
      reportBrokenErrorReply(status, where, rpcFault, reply);
      return;
    }
    zuerr::applyCatchLadderToAll(status, where, where, unexpected, rpcFault);
  } catch (...) {
    zuerr::applyCatchLadderToAll(status, where, where, unexpected, rpcFault);
  }
}

void refuse(zuerr::Status* status, const zuerr::SourceLocation& where, const char* text) noexcept {
  if (status == nullptr) return;
  zuerr::setError(status, zuerr::errors::kInvalidParameter, where,
                  zuerr::ErrorDetails().text(kMemberDebug, text));
}

void refuse(zuerr::Status* status, const zuerr::SourceLocation& where, const char* text,
            const char* suffix) noexcept {
  // Appending a null pointer to a std::string is undefined, so a missing suffix falls back to the
  // plain text.
  if (suffix == nullptr) return refuse(status, where, text);
  if (status == nullptr) return;
  std::string combined;
  try {
    combined = std::string(text) + suffix;
  } catch (...) {
    // Out of memory for the text: the code and location still tell what happened.
    zuerr::setError(status, zuerr::errors::kInvalidParameter, where);
    return;
  }
  zuerr::setError(status, zuerr::errors::kInvalidParameter, where,
                  zuerr::ErrorDetails().text(kMemberDebug, combined));
}

std::string textArgument(const char* text) {
  // Must precede the return, which builds a std::string from the pointer; an empty text passes.
  if (text == nullptr) throw std::invalid_argument(kNullText);
  return text;
}

}  // namespace client
}  // namespace zusarn
