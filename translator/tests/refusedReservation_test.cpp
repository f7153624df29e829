// A refused reservation's payload, as the daemon writes it, reported in the
// translator's words.
#include <string>

#include "conflictPayload.h"
#include "translatorHarness.h"

namespace {

using nlohmann::json;
using zuxlator_test::TestStatus;
using zuxlator_test::Translator;

// A null key or value leaves its member out instead of writing a JSON null, because whole objects
// are compared and an extra null member would make them unequal.
json entry(const char* type, const char* key, const char* value) {
  json e = {{"type", type}};
  if (key) e["key"] = key;
  if (value) e["value"] = value;
  return e;
}

TEST(RefusedReservationTest, NamesTheRouteAndBothHolders) {
  const zuxlator_test::RefusedReservation refused = zuxlator_test::refusedReservation(2);
  ASSERT_EQ(refused.code, -89200);
  // The check on the next line has to stop the test, since dynamicDesc calls through the
  // translator's pointer.
  Translator translator(zuxlator_test::registration(zuxlator_test::kDefaultSettings));
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  TestStatus status;
  const zuxlator_test::Result result = translator.dynamicDesc(refused.payload, 0, &status);
  ASSERT_EQ(status.code, 0) << status.text();
  const json report = json::parse(result.text);

  // A list of objects becomes a JSON array, so order counts. The refused route comes first,
  // without a task name; each holder follows after an empty entry and a header, "in Use by" for
  // the first and "Also in Use by" for the second.
  const json expected = {
      entry("usage", "Source Device", "PXI1Slot2"),
      entry("usage", "Source Terminal", "PFI0"),
      entry("usage", "Destination Device", "PXI1Slot4"),
      entry("usage", "Destination Terminal", "PXI_Trig3"),
      entry("empty", nullptr, nullptr),
      entry("header", nullptr, "Required Resources in Use by"),
      entry("usage", "Task Name", "Task0"),
      entry("usage", "Source Device", "PXI1Slot3"),
      entry("usage", "Source Terminal", "PFI0"),
      entry("usage", "Destination Device", "PXI1Slot2"),
      entry("usage", "Destination Terminal", "PXI_Trig0"),
      entry("empty", nullptr, nullptr),
      entry("header", nullptr, "Required Resources Also in Use by"),
      entry("usage", "Task Name", "Task1"),
      entry("usage", "Source Device", "PXI1Slot4"),
      entry("usage", "Source Terminal", "PFI1"),
      entry("usage", "Destination Device", "PXI1Slot2"),
      entry("usage", "Destination Terminal", "PXI_Trig1"),
  };
  EXPECT_EQ(report["dynamic"], expected);

  // Component, file and line have entries of their own. What remains of the payload is the fourth
  // entry's value, as JSON text inside a string, so it is parsed a second time.
  const json& debug = report["debug"];
  ASSERT_EQ(debug.size(), 4u) << debug;
  EXPECT_EQ(debug[0], entry("usage", "Component", "zusarn"));
  EXPECT_EQ(debug[1], entry("usage", "File", "lua-c/RoutingAdaptorWrapper"));
  EXPECT_EQ(debug[2], entry("usage", "Line", "530"));
  const json rest = json::parse(debug[3]["value"].get<std::string>());
  EXPECT_EQ(rest["error_constant"], "raStatus.code");
  EXPECT_EQ(rest["translator"], "vekator_zusarn");
  ASSERT_EQ(rest["nested_error"].size(), 2u);
  EXPECT_EQ(rest["nested_error"][0]["error_constant"], "kLineInUse");
  EXPECT_EQ(rest["nested_error"][0]["code"], -89200);
  // The annotations have already become the dynamic list and must not be repeated here.
  EXPECT_FALSE(rest.contains("translator_info"));
}

}  // namespace
