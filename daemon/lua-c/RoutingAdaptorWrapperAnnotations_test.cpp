/*
 * Checks the payload text that route failures produce, mostly byte for byte, so member order and
 * blanks count as much as content. Expected texts are assembled from small string helpers, while
 * the real ones grow in an OwnedStatus that the annotating and merging calls change in place. The
 * tests of mergeAdaptorStatuses first build refusals through mergeReserveFailure and then let the
 * merge look up the conflicting routes in the process-wide reservation registry. Routes entered
 * there are shared state, so the fixture takes them out again after each test.
 */
#include "RoutingAdaptorWrapperAnnotations.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RoutingAdaptorWrapper.h"
#include "status/exception.h"

namespace {

namespace raw = zusarn::routingAdaptorWrapper;
using OrderedJson = nlohmann::ordered_json;
using raw::OwnedStatus;

// Sets the code directly and the payload only when one is given, so a null payload leaves the
// status with the JSON it had. The returned pointer is to the caller's own object, not a copy.
OwnedStatus* withPayload(OwnedStatus& status, int32_t code, const char* payload) {
  status.code = code;
  if (payload) zuerr_setJson(&status, payload);
  return &status;
}

// Does no escaping: a value with a quote must be passed as it appears inside JSON, as the terminal
// test does with PFI\"0.
std::string usage(const char* usage, const char* value) {
  return std::string("{\"type\":\"usage\",\"usage\":\"") + usage + "\",\"value\":\"" + value +
         "\",\"value_type\":\"string\"}";
}

// The order source device, source terminal, destination device, destination terminal is part of
// what the tests check, because the result is compared as text.
std::string endpoints(const char* sd, const char* st, const char* dd, const char* dt) {
  return usage("kUsageTypeSourceDevice", sd) + "," + usage("kUsageTypeSourceTerminal", st) + "," +
         usage("kUsageTypeDestinationDevice", dd) + "," +
         usage("kUsageTypeDestinationTerminal", dt);
}

// Yields two members without outer braces or commas, so that each test can place the section
// before or after "nested_error".
std::string translatorSection(const std::string& orderedData) {
  return "\"translator\":\"vekator_zusarn\",\"translator_info\":{\"is_debug\":\"0\",\"version\":1,"
         "\"ordered_data\":[" +
         orderedData + "]}";
}

// Must name the same four ends as annotateRoute and the fixture's merge, or each comparison that
// uses it fails.
const std::string kRouteEnds = endpoints("Dev1", "PFI0", "Dev2", "PXI_Trig0");

void annotateRoute(zuerr::Status* status) {
  raw::annotateRouteEndpoints("Dev1", "PFI0", "Dev2", "PXI_Trig0", status);
}

// Two separate calls must share one translator section: the second appends a fifth entry to
// "ordered_data" instead of starting a new section. The quote in the terminal name must come out
// escaped.
TEST(AnnotationTest, RouteEndpointsAndTerminalUsageAppendInOrder) {
  OwnedStatus status;
  withPayload(status, -1, "{\"error_constant\":\"x\"}");
  annotateRoute(&status);
  raw::annotateTerminalUsage("/Dev1/PFI\"0", &status);
  EXPECT_STREQ(
      status.json,
      ("{\"error_constant\":\"x\"," +
       translatorSection(kRouteEnds + "," + usage("kUsageTypeTerminalString", "/Dev1/PFI\\\"0")) +
       "}")
          .c_str());
}

// The foreign section even has an "ordered_data" array that could be appended to, so it is the
// translator's name that must stop both calls.
TEST(AnnotationTest, PayloadOfAnotherTranslatorGetsNoAnnotations) {
  OwnedStatus status;
  const char* text = "{\"translator\":\"other\",\"translator_info\":{\"ordered_data\":[]}}";
  withPayload(status, -1, text);
  annotateRoute(&status);
  raw::annotateTerminalUsage("t", &status);
  EXPECT_STREQ(status.json, text);
}

TEST(NestedErrorTest, AdaptorTextIsRawOnlyWhenItIsExactlyOneJsonValue) {
  struct Case {
    const char* text;
    const char* nested;  // as it appears in the array
  };
  // Valid values keep their own blanks, even the trailing newline. The text {"a":1}} is one value
  // plus a stray brace and therefore becomes a JSON string, as do two objects side by side. The
  // text starting with ] would close the array early if it were inserted raw, and the empty text
  // holds no value at all, so it becomes "".
  const Case cases[] = {
      {"{\"a\":1}", "{\"a\":1}"},
      {"  {\"a\":[1,2]}\n", "  {\"a\":[1,2]}\n"},
      {"\"just a string\"", "\"just a string\""},
      {"{\"a\":", "\"{\\\"a\\\":\""},
      {"{\"a\":1}}", "\"{\\\"a\\\":1}}\""},
      {"{\"a\":1} {\"b\":2}", "\"{\\\"a\\\":1} {\\\"b\\\":2}\""},
      {"], \"injected\": true, \"x\": [", "\"], \\\"injected\\\": true, \\\"x\\\": [\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OwnedStatus status;
    withPayload(status, -1, "{\"error_constant\":\"e\"}");
    raw::attachNestedError(c.text, &status);
    EXPECT_EQ(std::string(status.json),
              std::string("{\"error_constant\":\"e\",\"nested_error\":[") + c.nested + "]}");
    // Parsing proves the result is readable JSON, which the comparison alone would not show if the
    // expected text had the same mistake.
    EXPECT_NO_THROW(OrderedJson::parse(status.json));
  }
}

// The array grows where it stands, so "after" stays behind it. A null payload counts as empty text
// and adds "", which keeps one entry per call.
TEST(NestedErrorTest, LaterPayloadsJoinTheExistingArray) {
  OwnedStatus status;
  withPayload(status, -1, "{\"nested_error\":[{\"n\":1}],\"after\":0}");
  raw::attachNestedError("{\"n\":2}", &status);
  raw::attachNestedError(nullptr, &status);
  EXPECT_STREQ(status.json, "{\"nested_error\":[{\"n\":1},{\"n\":2},\"\"],\"after\":0}");

  // A member of that name that is no array is left alone.
  OwnedStatus odd;
  withPayload(odd, -1, "{\"nested_error\":5}");
  raw::attachNestedError("{}", &odd);
  EXPECT_STREQ(odd.json, "{\"nested_error\":5}");

  // A status without a payload gets one.
  OwnedStatus empty;
  empty.code = -3;
  raw::attachNestedError("{}", &empty);
  EXPECT_STREQ(empty.json, "{\"nested_error\":[{}]}");
}

// The input's payload has no "code", so its nested copy gets -89136 appended. File and line belong
// to the compared text, so a change to the line that the merge reports must be made here too.
TEST(MergeInputStatusTest, WrapsTheInputBehindItsCode) {
  OwnedStatus input;
  withPayload(input, -89136, "{\"error_constant\":\"hw\"}");
  OwnedStatus out;
  raw::mergeInputStatus("Dev1", "PFI0", "Dev2", "PXI_Trig0", &input, &out);
  EXPECT_EQ(out.code, -89136);
  EXPECT_EQ(std::string(out.json),
            "{\"error_constant\":\"inputStatus.code\",\"file\":\"lua-c/RoutingAdaptorWrapper\","
            "\"line\":499,\"component\":\"zusarn\",\"nested_error\":[{\"error_constant\":\"hw\","
            "\"code\":-89136}]," +
                translatorSection(kRouteEnds) + "}");
}

// The code -1 set first wins over the input's -7, and the outer payload gets no "file" or "line"
// because no new error is raised. The nested object shows 123, not -7: a code is added only where
// the payload has none.
TEST(MergeInputStatusTest, EarlierErrorKeepsItsCodeAndStillGetsTheNestingAndAnnotations) {
  OwnedStatus input;
  withPayload(input, -7, "{\"code\":123}");
  OwnedStatus out;
  withPayload(out, -1, "{\"error_constant\":\"first\"}");
  raw::mergeInputStatus("Dev1", "PFI0", "Dev2", "PXI_Trig0", &input, &out);
  EXPECT_EQ(out.code, -1);
  // An adaptor payload that has its own "code" keeps it.
  EXPECT_EQ(std::string(out.json),
            "{\"error_constant\":\"first\",\"nested_error\":[{\"code\":123}]," +
                translatorSection(kRouteEnds) + "}");
}

// A refusal as the wrapper throws it.
void refusal(OwnedStatus& failure, const char* adaptorName, int32_t code, const char* conflicts,
             const char* adaptorPayload = "{\"error_constant\":\"busy\"}") {
  // The adaptor's status lives only for this call; what the merge needs later must already be in
  // failure when mergeReserveFailure returns.
  OwnedStatus adaptor;
  withPayload(adaptor, code, adaptorPayload);
  raw::mergeReserveFailure(adaptorName, conflicts, &adaptor, &failure);
}

// Gives each test access to the real registry. The tests that reserve routes use an adaptor name
// of their own, such as mergera1 or mergera2, so their keys cannot collide.
class MergeAdaptorStatusesTest : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion has ended the test body early, so no route is left behind for
  // a later test.
  void TearDown() override {
    for (const zusarn::RouteRef& key : inserted) zusarn::ReservationRegistry::process().erase(key);
  }
  // A key is recorded only after its insert succeeded, so TearDown never erases an entry this test
  // did not make. A failed ASSERT_TRUE leaves just this helper, and the test body goes on.
  void reserve(const zusarn::RouteRef& key, const zusarn::ReservationTexts& texts) {
    ASSERT_TRUE(zusarn::ReservationRegistry::process().insert(key, texts));
    inserted.push_back(key);
  }
  // Also checks, for every caller, that the merge emptied each failure but left the code at 0 and
  // no payload behind. A missing payload is returned as "", since a std::string must not be built
  // from null.
  std::string merge(raw::FailureList& failures, OwnedStatus& out) {
    raw::mergeAdaptorStatuses("Dev1", "PFI0", "Dev2", "PXI_Trig0", failures, &out);
    for (const OwnedStatus& failure : failures) {
      EXPECT_EQ(failure.code, 0);
      EXPECT_EQ(failure.json, nullptr);
    }
    return out.json ? out.json : "";
  }
  std::vector<zusarn::RouteRef> inserted;
};

// A header carries no value; the entries that follow it up to the next empty entry describe the
// route.
std::string header(const char* usage) {
  return std::string("{\"type\":\"header\",\"usage\":\"") + usage + "\"}";
}

// Ends in a comma, so a further member must follow it.
const char* kHead =
    "{\"error_constant\":\"raStatus.code\",\"file\":\"lua-c/RoutingAdaptorWrapper\",\"line\":530,"
    "\"component\":\"zusarn\",";

// The conflict's sessionId 5 and ticket 9, together with the adaptor name, form the key reserved
// here, and that key leads to the owner T and the route's ends. The conflicting route joins the
// "ordered_data" that already holds the failed route's ends, so both sit in one section ahead of
// "nested_error".
TEST_F(MergeAdaptorStatusesTest, RefusalNamesTheRouteInTheWayAndItsOwner) {
  reserve({"mergera1", 5, 9}, {"Dev3", "PFI1", "Dev4", "PXI_Trig0", "T"});
  raw::FailureList failures;
  failures.emplace_back();
  refusal(failures.back(), "mergera1", -89200, "[{\"sessionId\":5,\"ticket\":9}]");
  OwnedStatus out;
  const std::string payload = merge(failures, out);
  EXPECT_EQ(out.code, -89200);
  EXPECT_EQ(payload, kHead +
                         translatorSection(kRouteEnds + ",{\"type\":\"empty\"}," +
                                           header("kUsageTypeRequiredResourcesInUseBy") + "," +
                                           usage("kUsageTypeTaskName", "T") + "," +
                                           endpoints("Dev3", "PFI1", "Dev4", "PXI_Trig0")) +
                         ",\"nested_error\":[{\"error_constant\":\"busy\",\"code\":-89200}]}");
}

// The second conflict has its members in another order and an extra one, yet it gives the same key
// 1/1. Only the routes are merged: both refusals stay nested with their own codes, and the outer
// code is the first one, -89200.
TEST_F(MergeAdaptorStatusesTest, SameRouteInTheWayOfTwoRefusalsIsListedOnce) {
  reserve({"mergera2", 1, 1}, {"Dev3", "PFI1", "Dev4", "PXI_Trig0", "T"});
  raw::FailureList failures;
  failures.emplace_back();
  refusal(failures.back(), "mergera2", -89200, "[{\"sessionId\":1,\"ticket\":1}]");
  failures.emplace_back();
  refusal(failures.back(), "mergera2", -89201, "[{\"ticket\":1,\"sessionId\":1,\"extra\":{}}]");
  OwnedStatus out;
  const std::string payload = merge(failures, out);
  EXPECT_EQ(out.code, -89200);
  EXPECT_EQ(payload, kHead +
                         translatorSection(kRouteEnds + ",{\"type\":\"empty\"}," +
                                           header("kUsageTypeRequiredResourcesInUseBy") + "," +
                                           usage("kUsageTypeTaskName", "T") + "," +
                                           endpoints("Dev3", "PFI1", "Dev4", "PXI_Trig0")) +
                         ",\"nested_error\":[{\"error_constant\":\"busy\",\"code\":-89200},"
                         "{\"error_constant\":\"busy\",\"code\":-89201}]}");
}

// The adaptor lists DevB's route first, but the routes are sorted by their texts, so DevA comes
// first and gets the "InUseBy" header while DevB gets "AlsoInUseBy". DevB's task name is empty, so
// its entry goes straight from the header to the ends.
TEST_F(MergeAdaptorStatusesTest, SeveralRoutesInTheWayInTheirOrderWithoutEmptyOwners) {
  reserve({"mergera3", 1, 1}, {"DevB", "PFI0", "Dev4", "PXI_Trig0", ""});
  reserve({"mergera3", 1, 2}, {"DevA", "PFI0", "Dev4", "PXI_Trig1", "owner"});
  raw::FailureList failures;
  failures.emplace_back();
  // The second key was never reserved (its route is gone): it names nobody.
  refusal(failures.back(), "mergera3", -89200,
          "[{\"sessionId\":1,\"ticket\":1},{\"sessionId\":1,\"ticket\":77},"
          "{\"sessionId\":1,\"ticket\":2}]");
  OwnedStatus out;
  const std::string payload = merge(failures, out);
  EXPECT_EQ(payload, kHead +
                         translatorSection(kRouteEnds + ",{\"type\":\"empty\"}," +
                                           header("kUsageTypeRequiredResourcesInUseBy") + "," +
                                           usage("kUsageTypeTaskName", "owner") + "," +
                                           endpoints("DevA", "PFI0", "Dev4", "PXI_Trig1") +
                                           ",{\"type\":\"empty\"}," +
                                           header("kUsageTypeRequiredResourcesAlsoInUseBy") + "," +
                                           endpoints("DevB", "PFI0", "Dev4", "PXI_Trig0")) +
                         ",\"nested_error\":[{\"error_constant\":\"busy\",\"code\":-89200}]}");
}

// The first failure did not come from an adaptor's refusal, so there is no inner status to take
// out and its whole payload is nested with its code added. It still decides the outer code because
// it is first in the list. The empty conflicts array adds no route entries.
TEST_F(MergeAdaptorStatusesTest, FailureWithoutReserveDebugObjectIsNestedWhole) {
  raw::FailureList failures;
  failures.emplace_back();
  withPayload(failures.back(), -52000, "{\"error_constant\":\"zuorsaerr_memoryFull\"}");
  failures.emplace_back();
  refusal(failures.back(), "mergera4", -89200, "[]");
  OwnedStatus out;
  const std::string payload = merge(failures, out);
  EXPECT_EQ(out.code, -52000);
  EXPECT_EQ(payload,
            kHead + translatorSection(kRouteEnds) +
                ",\"nested_error\":[{\"error_constant\":\"zuorsaerr_memoryFull\",\"code\":-52000},"
                "{\"error_constant\":\"busy\",\"code\":-89200}]}");
}

// The reserved key 5/9 makes the check meaningful, since some of these texts contain it. If it
// were accepted, the route would add seven entries (empty, header, task name, four ends) and make
// 11 instead of 4.
TEST_F(MergeAdaptorStatusesTest, MalformedConflictsNameNobodyAndKeepThePayloadValid) {
  reserve({"mergera5", 5, 9}, {"Dev3", "PFI1", "Dev4", "PXI_Trig0", "T"});
  const char* conflicts[] = {
      "[{\"sessionId\":5,\"ticket\":9},{\"ticket\":1}]",  // second incomplete: whole reply refused
      "[{\"sessionId\":5,\"ticket\":9}",                  // truncated: wrapper stores []
      "[5]",
      "[{\"sessionId\":\"5\",\"ticket\":9}]",
  };
  for (const char* text : conflicts) {
    SCOPED_TRACE(text);
    raw::FailureList failures;
    failures.emplace_back();
    // The adaptor's own payload is cut off as well, so each round tests bad conflicts and a bad
    // payload together.
    refusal(failures.back(), "mergera5", -89200, text, "{\"error_constant\":");
    OwnedStatus out;
    const std::string payload = merge(failures, out);
    OrderedJson parsed = OrderedJson::parse(payload);
    EXPECT_EQ(parsed["translator_info"]["ordered_data"].size(), 4u);
    // The unreadable adaptor payload shows up as an empty object, without even a code.
    EXPECT_EQ(parsed["nested_error"], OrderedJson::parse("[{}]"));
  }
}

// Unlike mergeInputStatus, this merge adds the route's ends only when it raises the error itself.
// With -1 already in out, the refusal is nested and no translator section appears.
TEST_F(MergeAdaptorStatusesTest, ErrorAlreadyInOutKeepsItsCodeAndGetsNoSecondEndpoints) {
  raw::FailureList failures;
  failures.emplace_back();
  refusal(failures.back(), "mergera6", -89200, "[]");
  OwnedStatus out;
  withPayload(out, -1, "{\"error_constant\":\"first\"}");
  const std::string payload = merge(failures, out);
  EXPECT_EQ(out.code, -1);
  EXPECT_EQ(payload,
            "{\"error_constant\":\"first\",\"nested_error\":[{\"error_constant\":\"busy\","
            "\"code\":-89200}]}");
}

// The status text already contains the code -1, which was set on the adaptor's status and not in
// its payload, so the refusal keeps the code inside the nested text.
TEST(ReserveDebugTest, MembersAreReadByType) {
  OwnedStatus failure;
  refusal(failure, "ra", -1, "[{\"sessionId\":1,\"ticket\":2}]");
  EXPECT_EQ(raw::getReserveDebugAdaptor(failure.json), "ra");
  EXPECT_EQ(raw::getReserveDebugConflict(failure.json), "[{\"sessionId\":1,\"ticket\":2}]");
  EXPECT_EQ(raw::getReserveDebugStatus(failure.json), "{\"error_constant\":\"busy\",\"code\":-1}");
}

// Reading fails at the first member that does not fit. A missing member is reported under
// "zusarn_debug_missing_field_name" and a mistyped one under "zusarn_debug_field_name". An array
// in place of the debug object and an object in place of the conflicts array both count as
// mistyped.
TEST(ReserveDebugTest, MissingOrMistypedMembersFailAsTheFieldReaderSays) {
  struct Case {
    const char* payload;
    // A function pointer lets one loop run all three readers, which share this signature.
    std::string (*read)(const char*);
    const char* expected;
  };
  const Case cases[] = {
      {"{}", raw::getReserveDebugAdaptor,
       "{\"error_constant\":\"zuorsaerr_invalidParameter\",\"file\":\"SarnUtils\",\"line\":267,"
       "\"component\":\"zusarn\",\"zusarn_debug\":\"json didn't contain a required field\","
       "\"zusarn_debug_missing_field_name\":\"zusarn_internal_reserve_debug\"}"},
      {"{\"zusarn_internal_reserve_debug\":[]}", raw::getReserveDebugStatus,
       "{\"error_constant\":\"zuorsaerr_invalidParameter\",\"file\":\"SarnUtils\",\"line\":276,"
       "\"component\":\"zusarn\",\"zusarn_debug\":\"field value is of incorrect type\","
       "\"zusarn_debug_field_name\":\"zusarn_internal_reserve_debug\"}"},
      {"{\"zusarn_internal_reserve_debug\":{\"adaptor\":1}}", raw::getReserveDebugAdaptor,
       "{\"error_constant\":\"zuorsaerr_invalidParameter\",\"file\":\"SarnUtils\",\"line\":276,"
       "\"component\":\"zusarn\",\"zusarn_debug\":\"field value is of incorrect type\","
       "\"zusarn_debug_field_name\":\"adaptor\"}"},
      {"{\"zusarn_internal_reserve_debug\":{\"conflict\":{}}}", raw::getReserveDebugConflict,
       "{\"error_constant\":\"zuorsaerr_invalidParameter\",\"file\":\"SarnUtils\",\"line\":276,"
       "\"component\":\"zusarn\",\"zusarn_debug\":\"field value is of incorrect type\","
       "\"zusarn_debug_field_name\":\"conflict\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    try {
      c.read(c.payload);
      // Reached only when the reader returned normally; without it a reader that stopped throwing
      // would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const zuerr::ExceptionBase& error) {
      EXPECT_EQ(error.status()->code, -52005);
      EXPECT_STREQ(error.status()->json, c.expected);
    }
  }
}

}  // namespace
