// The payload of a refused reservation: the adaptor's own status and
// conflicts merged under the daemon's reserve-debug member.
#include <string>

#include "RoutingAdaptorWrapper.h"
#include "status/throwError.h"

namespace zusarn {
namespace routingAdaptorWrapper {

namespace {

constexpr zuerr::Unit kUnit{"lua-c/RoutingAdaptorWrapper", ZU_COMPONENT};

constexpr int kReserveFailureLine = 297;
constexpr const char* kReserveDebugMember = "zusarn_internal_reserve_debug";

// Adaptor texts are inserted into the payload as they stand, so one that is
// not a single complete array or object would corrupt the whole payload.
bool isCompleteCompound(const char* text, char opening) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  if (*text != opening) return false;
  const char* last = jsonz_findEndOfCompound(text);
  if (!last) return false;
  for (++last; *last; ++last) {
    if (*last != ' ' && *last != '\t' && *last != '\n' && *last != '\r') return false;
  }
  return true;
}

}  // namespace

void ensureCodeField(zuerr::Status* status) {
  if (status->json && jsonz_findMember(status->json, "code")) return;
  zuerr::StatusJsonBuilder builder(status);
  builder.position = jsonz_addInt32Grow(builder.position, "code", status->code, builder.grow);
}

void mergeReserveFailure(const std::string& adaptorName, const char* conflicts,
                         zuerr::Status* adaptorStatus, zuerr::Status* out) {
  ensureCodeField(adaptorStatus);
  const std::string conflict = isCompleteCompound(conflicts, '[') ? conflicts : "[]";
  const std::string status =
      isCompleteCompound(adaptorStatus->json, '{') ? adaptorStatus->json : "{}";
  zuerr::setError(out, adaptorStatus->code, zuerr::errors::kRaStatusCode,
                  kUnit.at(kReserveFailureLine),
                  zuerr::ErrorDetails()
                      .open(kReserveDebugMember)
                      .text("adaptor", adaptorName)
                      .raw("conflict", conflict)
                      .raw("status", status));
}

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
