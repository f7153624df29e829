/*
 * Registers made-up reservations in the process-wide registry, describes them as conflicts in one
 * or two adaptor failures, merges those into a single status and returns its code and payload. The
 * entries are erased again before returning.
 */
#include "conflictPayload.h"

#include <vector>

#include "ReservationRegistry.h"
#include "RoutingAdaptorWrapper.h"
#include "RoutingAdaptorWrapperAnnotations.h"

namespace zuxlator_test {

namespace raw = zusarn::routingAdaptorWrapper;

RefusedReservation refusedReservation(int holders) {
  static int adaptors = 0;
  // A fresh adaptor name per call keeps the keys distinct from those of earlier calls.
  const std::string adaptor = "conflictpayloadra" + std::to_string(adaptors++);
  std::vector<zusarn::RouteRef> reserved;
  std::string conflicts[2] = {"[", "["};
  for (int i = 0; i < holders; ++i) {
    zusarn::RouteRef key{adaptor, 7, static_cast<uint32_t>(i + 1)};
    zusarn::ReservationRegistry::process().insert(
        key, {"PXI1Slot" + std::to_string(3 + i), "PFI" + std::to_string(i), "PXI1Slot2",
              "PXI_Trig" + std::to_string(i % 8), "Task" + std::to_string(i)});
    reserved.push_back(key);
    // Five holders split as 0 and 1 in the first list, 2 to 4 in the second.
    std::string& list = conflicts[holders >= 2 && i >= holders / 2];
    if (list.size() > 1) list += ",";
    list += "{\"sessionId\":7,\"ticket\":" + std::to_string(i + 1) + "}";
  }
  raw::FailureList failures;
  for (std::string& list : conflicts) {
    list += "]";
    // An empty second list is skipped, but an empty first one still makes a failure, so zero
    // holders give one.
    if (list == "[]" && !failures.empty()) continue;
    raw::OwnedStatus adaptorStatus;
    adaptorStatus.code = -89200;
    zuerr_setJson(&adaptorStatus,
                  "{\"error_constant\":\"kLineInUse\",\"file\":\"simra\",\"line\":12}");
    failures.emplace_back();
    raw::mergeReserveFailure(adaptor, list.c_str(), &adaptorStatus, &failures.back());
  }
  raw::OwnedStatus out;
  raw::mergeAdaptorStatuses("PXI1Slot2", "PFI0", "PXI1Slot4", "PXI_Trig3", failures, &out);
  for (const zusarn::RouteRef& key : reserved) zusarn::ReservationRegistry::process().erase(key);
  return {out.code, out.json ? out.json : ""};
}

}  // namespace zuxlator_test
