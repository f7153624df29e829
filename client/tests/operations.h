// Every exported operation that takes a session, as a table: a test runs
// each the same way and checks that it returned its neutral value.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zusarnapi.h"

namespace zusarn_client_test {

// One row of the table. The callable takes the session and status from the test, so the same row
// can run against either kind of session, or with a status that already holds an error.
struct Operation {
  const char* name;
  // Which sessions the library lets the call through on.
  enum Kind { kAny, kNormalOnly, kImmediateOnly } kind;
  // Runs the call with valid arguments; true when it returned its neutral value.
  std::function<bool(zusarnapi_Session*, zuerr_Status*)> runReturnsNeutral;
};

// The vector is a function-local static, built on the first call and shared by reference
// afterwards; because the function is inline, all translation units that include this header see
// the same table. Rows for functions that return nothing report true whatever happens, so for them
// the status is the only evidence of failure. The zusarnapi_isDebug row passes its result on
// unnegated, since its neutral value is true.
inline const std::vector<Operation>& allOperations() {
  // An array closed at once, meaning no attribute names. It is static so that the lambda below can
  // use it without a capture.
  static const char* const kNoNames[] = {nullptr};
  static const std::vector<Operation> operations = {
      {"zusarnapi_calculateRoute", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         // A ticket of 0 stands for failure, so it is the neutral result here; the interface
         // allows the null attributes.
         return zusarnapi_calculateRoute(s, "/D/a", "/D/b", nullptr, st) == 0;
       }},
      {"zusarnapi_reserveRoute", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         // The call returns void; the comma operator runs it first and then yields true as the
         // row's result. The other void rows use the same form.
         return zusarnapi_reserveRoute(s, 1, st), true;
       }},
      {"zusarnapi_programRoute", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_programRoute(s, 1, st), true;
       }},
      {"zusarnapi_unprogramRoute", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_unprogramRoute(s, 1, st), true;
       }},
      {"zusarnapi_unreserveRoute", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_unreserveRoute(s, 1, st), true;
       }},
      {"zusarnapi_destroyRoute", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_destroyRoute(s, 1, st), true;
       }},
      {"zusarnapi_getRouteInfo", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         zusarnapi_DeviceContainer* devices = zusarnapi_getRouteInfo(s, 1, st);
         // Released before the check, so a call that unexpectedly succeeds does not leak its
         // container. In the neutral case this passes null, which the destroy function has to
         // accept.
         zusarnapi_DeviceContainer_destroy(devices);
         return devices == nullptr;
       }},
      {"zusarnapi_destroyImmediateRoute", Operation::kImmediateOnly,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_destroyImmediateRoute(s, "/D/a", "/D/b", st), true;
       }},
      {"zusarnapi_destroyImmediateRoutesFromSource", Operation::kImmediateOnly,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_destroyImmediateRoutesFromSource(s, "/D/a", st), true;
       }},
      {"zusarnapi_destroyImmediateRoutesToDest", Operation::kImmediateOnly,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_destroyImmediateRoutesToDest(s, "/D/b", st), true;
       }},
      {"zusarnapi_destroyAllImmediateRoutes", Operation::kImmediateOnly,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_destroyAllImmediateRoutes(s, st), true;
       }},
      {"zusarnapi_getSystemChangeNumber", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         // A daemon that really answered 0 would look neutral too, so this check separates the two
         // only when the daemon answers another number.
         return zusarnapi_getSystemChangeNumber(s, st) == 0;
       }},
      {"zusarnapi_hasTerminalInformationChanged", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return !zusarnapi_hasTerminalInformationChanged(s, 3, st);
       }},
      {"zusarnapi_getRoutableDevices", Operation::kNormalOnly,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         char** names = zusarnapi_getRoutableDevices(s, st);
         // The pointer table and the names are one block, so this single call frees both.
         zusarnapi_destroyStringArray(names);
         return names == nullptr;
       }},
      {"zusarnapi_getTerminalNamesAndAttributesForDevice", Operation::kNormalOnly,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         zusarnapi_TerminalContainer* terminals =
             zusarnapi_getTerminalNamesAndAttributesForDevice(s, "D", kNoNames, st);
         zusarnapi_TerminalContainer_destroy(terminals);
         return terminals == nullptr;
       }},
      {"zusarnapi_resetTerminal", Operation::kNormalOnly,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_resetTerminal(s, "/D/a", "hard", st), true;
       }},
      {"zusarnapi_calculateResetTerminal", Operation::kNormalOnly,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_calculateResetTerminal(s, "/D/a", "hard", st) == 0;
       }},
      {"zusarnapi_initiateDeviceReset", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_initiateDeviceReset(s, "D", st), true;
       }},
      {"zusarnapi_completeDeviceReset", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return zusarnapi_completeDeviceReset(s, "D", st), true;
       }},
      {"zusarnapi_validateTerminalURI", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         return !zusarnapi_validateTerminalURI(s, "/D/a", st);
       }},
      {"zusarnapi_areTerminalURIsEqual", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) {
         // The same URI is given twice, so a real comparison would be expected to answer true and
         // false points to the neutral value.
         return !zusarnapi_areTerminalURIsEqual(s, "/D/a", "/D/a", st);
       }},
      {"zusarnapi_isDebug", Operation::kAny,
       [](zusarnapi_Session* s, zuerr_Status* st) { return zusarnapi_isDebug(s, st); }},
  };
  return operations;
}

}  // namespace zusarn_client_test
