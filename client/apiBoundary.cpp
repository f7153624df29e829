#include "apiBoundary.h"

#include <stdexcept>

#include "APIv1_types.h"

namespace zusarn {
namespace client {

namespace {

constexpr int32_t kInvalidParameterCode = -52005;
constexpr char kInvalidParameterConstant[] = "nZUORSAS100::tStatus::kInvalidParameter";
constexpr int32_t kSoftwareFaultCode = -52003;
constexpr char kSoftwareFaultConstant[] = "nZUORSAS100::tStatus::kSoftwareFault";
constexpr char kServiceNotAvailableConstant[] = "zusarn::errors::kErrorSarnServiceNotAvailable";

constexpr char kMemberErrorConstant[] = "error_constant";
constexpr char kMemberDebug[] = "zusarnapi_debug";

const char kNullText[] = "A text argument is NULL";
const char kUnexpectedException[] = "An exception of unknown type was caught";
const char kNonNegativeError[] = "Error reply with the non-negative code ";
const char kNonNegativeErrorText[] = " and the description ";

void reportBrokenErrorReply(zuerr::Status* status, const zuerr::SourceLocation& where,
                            const zuerr::CommunicationsFault& rpcFault,
                            const zusarn::ThriftStatus& reply) noexcept {
  if (!zuerr_setCode(status, rpcFault.code)) return;
  zuerr::StatusJsonBuilder builder(status);
  builder.addString(kMemberErrorConstant, rpcFault.errorConstant).addSourceLocation(where);
  try {
    builder.addStdString(kMemberDebug, kNonNegativeError + std::to_string(reply.code) +
                                           kNonNegativeErrorText + reply.description);
  } catch (...) {
    // Out of memory for the text: the code and location still tell what happened.
  }
}

}  // namespace

const zuerr::CommunicationsFault kServiceNotAvailable{-89168, kServiceNotAvailableConstant};

void convertExceptionToStatus(zuerr::Status* status, const zuerr::SourceLocation& where,
                              const zuerr::CommunicationsFault& rpcFault) noexcept {
  if (status == nullptr) return;
  try {
    try {
      throw;
    } catch (const zusarn::ThriftStatus& reply) {
      if (reply.code >= 0) {
        reportBrokenErrorReply(status, where, rpcFault, reply);
        return;
      }
      zuerr::applyCatchLadder(status, where, rpcFault);
    } catch (...) {
      zuerr::applyCatchLadder(status, where, rpcFault);
    }
  } catch (...) {
    if (!zuerr_setCode(status, kSoftwareFaultCode)) return;
    zuerr::StatusJsonBuilder(status)
        .addString(kMemberErrorConstant, kSoftwareFaultConstant)
        .addSourceLocation(where)
        .addString(kMemberDebug, kUnexpectedException);
  }
}

void refuse(zuerr::Status* status, const zuerr::SourceLocation& where, const char* text) noexcept {
  refuse(status, where, text, nullptr);
}

void refuse(zuerr::Status* status, const zuerr::SourceLocation& where, const char* text,
            const char* suffix) noexcept {
  if (status == nullptr || !zuerr_setCode(status, kInvalidParameterCode)) return;
  zuerr::StatusJsonBuilder builder(status);
  builder.addString(kMemberErrorConstant, kInvalidParameterConstant).addSourceLocation(where);
  if (suffix == nullptr) {
    builder.addString(kMemberDebug, text);
    return;
  }
  try {
    builder.addStdString(kMemberDebug, std::string(text) + suffix);
  } catch (...) {
    // Out of memory for the text: the code and location still tell what happened.
  }
}

std::string textArgument(const char* text) {
  if (text == nullptr) throw std::invalid_argument(kNullText);
  return text;
}

}  // namespace client
}  // namespace zusarn
