// Route attributes and the containers' iterators and getters, which never
// talk to the daemon.
#include <gtest/gtest.h>

#include <string>

#include "APIv1_types.h"
#include "clientHarness.h"

namespace zusarn_client_test {
namespace {

// Expected with code -52005, which the tests below use for a null handle and for an iterator or
// attribute name that does not fit.
constexpr char kInvalidParameter[] = "nZUORSAS100::tStatus::kInvalidParameter";

// The record behind a handle, as calculateRoute sends it.
const zusarn::RouteAttributes& recordOf(const zusarnapi_RouteAttributes* handle) {
  // Works only because the opaque handle is the address of the generated record itself. If the
  // handle ever became a wrapper, this cast would have to change with it.
  return *reinterpret_cast<const zusarn::RouteAttributes*>(handle);
}

// Releases the handle through the C API, so a test that stops early at an ASSERT does not leak the
// record.
struct AttributesDeleter {
  void operator()(zusarnapi_RouteAttributes* a) const { zusarnapi_RouteAttributes_destroy(a); }
};
using Attributes = std::unique_ptr<zusarnapi_RouteAttributes, AttributesDeleter>;

// Each caller gets a fresh record that it owns. The status is local because creation is checked
// here and later calls bring their own.
Attributes newAttributes() {
  OwnedStatus status;
  Attributes attributes(zusarnapi_RouteAttributes_new(&status));
  EXPECT_EQ(status.code, 0);
  return attributes;
}

// Only the value 1 selects IMMEDIATE, and the other numbers tried fall back to SESSION without an
// error. The final 1 shows that a later call can switch back.
TEST(RouteAttributes, ANewRecordSetsNothingAndLifetimeIsImmediateOnlyForOne) {
  Attributes attributes = newAttributes();
  // A reference to the live record, not a copy, so the checks further down see what each setter
  // has just changed.
  const zusarn::RouteAttributes& record = recordOf(attributes.get());
  EXPECT_FALSE(record.__isset.lifetime || record.__isset.owner_name ||
               record.__isset.force_multi_device_route || record.__isset.constraints);
  for (int32_t value : {1, 0, 2, -1, 1}) {
    SCOPED_TRACE(value);
    OwnedStatus status;
    zusarnapi_RouteAttributes_setLifetime(attributes.get(), value, &status);
    EXPECT_TRUE(record.__isset.lifetime);
    EXPECT_EQ(record.lifetime,
              value == 1 ? zusarn::RouteLifetime::IMMEDIATE : zusarn::RouteLifetime::SESSION);
  }
  OwnedStatus status;
  zusarnapi_RouteAttributes_setForceMultiDeviceRoute(attributes.get(), true, &status);
  zusarnapi_RouteAttributes_setOwnerName(attributes.get(), "first", &status);
  zusarnapi_RouteAttributes_setOwnerName(attributes.get(), "second", &status);
  EXPECT_TRUE(record.__isset.force_multi_device_route && record.force_multi_device_route);
  EXPECT_EQ(record.owner_name, "second");
  EXPECT_EQ(status.code, 0);
}

// Stores one differently named entry through each of the five handles. If two handles shared a
// map, one map would hold two entries and another none.
TEST(RouteAttributes, EachMapHandleIsItsOwnMapAndSetsItsFlag) {
  Attributes attributes = newAttributes();
  const zusarn::RouteAttributes& record = recordOf(attributes.get());
  OwnedStatus status;
  zusarnapi_RouteConstraints_setStringConstraint(
      zusarnapi_RouteAttributes_getConstraints(attributes.get()), "a", "1", &status);
  zusarnapi_RouteConstraints_setStringConstraint(
      zusarnapi_RouteAttributes_getSourceConstraints(attributes.get()), "b", "2", &status);
  zusarnapi_RouteConstraints_setStringConstraint(
      zusarnapi_RouteAttributes_getDestinationConstraints(attributes.get()), "c", "3", &status);
  zusarnapi_RouteModifiers_setStringModifier(
      zusarnapi_RouteAttributes_getOptionalModifiers(attributes.get()), "d", "4", &status);
  zusarnapi_RouteModifiers_setStringModifier(
      zusarnapi_RouteAttributes_getRequiredModifiers(attributes.get()), "e", "5", &status);
  ASSERT_EQ(status.code, 0);
  // The flag is copied when the table is built, while the map is held by reference into the
  // record. The table must therefore come after the setters, and the attributes must outlive it.
  struct Case {
    const char* field;
    bool isset;
    const std::map<std::string, zusarn::Attribute>& map;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"constraints", record.__isset.constraints, record.constraints, "a", "1"},
      {"source_constraints", record.__isset.source_constraints, record.source_constraints, "b",
       "2"},
      {"destination_constraints", record.__isset.destination_constraints,
       record.destination_constraints, "c", "3"},
      {"optional_modifiers", record.__isset.optional_modifiers, record.optional_modifiers, "d",
       "4"},
      {"required_modifiers", record.__isset.required_modifiers, record.required_modifiers, "e",
       "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_TRUE(c.isset);
    // Stops before at() would throw on a missing name. A size of exactly one also proves that no
    // other handle wrote into this map.
    ASSERT_EQ(c.map.size(), 1u);
    EXPECT_EQ(c.map.at(c.name).attr_type, zusarn::AttributeType::STRING);
    EXPECT_EQ(c.map.at(c.name).str_attr, c.value);
  }
}

// Setting a name twice updates the existing entry. Names are compared with case, so x and X are
// two constraints, and the second value given for x wins.
TEST(RouteAttributes, SettingANameAgainReplacesItsTypeAndValueOnly) {
  Attributes attributes = newAttributes();
  zusarnapi_RouteConstraints* constraints =
      zusarnapi_RouteAttributes_getConstraints(attributes.get());
  zusarnapi_RouteModifiers* modifiers =
      zusarnapi_RouteAttributes_getOptionalModifiers(attributes.get());
  OwnedStatus status;
  zusarnapi_RouteConstraints_setStringConstraint(constraints, "x", "one", &status);
  zusarnapi_RouteConstraints_setStringConstraint(constraints, "x", "two", &status);
  zusarnapi_RouteConstraints_setStringConstraint(constraints, "X", "case matters", &status);
  zusarnapi_RouteModifiers_setStringModifier(modifiers, "m", "text", &status);
  // Changes the type of an existing entry from string to bool. The new value and type are written
  // over the entry, but the old string is not cleared, so attr_type is what tells which value
  // counts.
  zusarnapi_RouteModifiers_setBoolModifier(modifiers, "m", true, &status);
  ASSERT_EQ(status.code, 0);
  const zusarn::RouteAttributes& record = recordOf(attributes.get());
  EXPECT_EQ(record.constraints.size(), 2u);
  EXPECT_EQ(record.constraints.at("x").str_attr, "two");
  const zusarn::Attribute& m = record.optional_modifiers.at("m");
  EXPECT_EQ(m.attr_type, zusarn::AttributeType::BOOL);
  EXPECT_TRUE(m.__isset.bool_attr && m.bool_attr);
  EXPECT_TRUE(m.__isset.str_attr) << "the earlier string stays";
  EXPECT_EQ(m.str_attr, "text");
}

TEST(RouteAttributes, NullTextsAndHandlesFailAndAnErrorInTheStatusStopsTheSetters) {
  Attributes attributes = newAttributes();
  zusarnapi_RouteConstraints* constraints =
      zusarnapi_RouteAttributes_getConstraints(attributes.get());
  zusarnapi_RouteModifiers* modifiers =
      zusarnapi_RouteAttributes_getRequiredModifiers(attributes.get());
  struct Case {
    const char* name;
    std::function<void(zuerr_Status*)> call;
    int32_t code;
    const char* function;  // where the payload's line must point
  };
  zusarnapi_RouteAttributes* a = attributes.get();
  const std::vector<Case> cases = {
      {"owner name",
       [a](zuerr_Status* s) { zusarnapi_RouteAttributes_setOwnerName(a, nullptr, s); }, -52003,
       "zusarnapi_RouteAttributes_setOwnerName"},
      {"bool constraint name",
       [constraints](zuerr_Status* s) {
         zusarnapi_RouteConstraints_setBoolConstraint(constraints, nullptr, true, s);
       },
       -52003, "zusarnapi_RouteConstraints_setBoolConstraint"},
      {"string constraint name",
       [constraints](zuerr_Status* s) {
         zusarnapi_RouteConstraints_setStringConstraint(constraints, nullptr, "v", s);
       },
       -52003, "zusarnapi_RouteConstraints_setStringConstraint"},
      {"string constraint value",
       [constraints](zuerr_Status* s) {
         zusarnapi_RouteConstraints_setStringConstraint(constraints, "n", nullptr, s);
       },
       -52003, "zusarnapi_RouteConstraints_setStringConstraint"},
      {"bool modifier name",
       [modifiers](zuerr_Status* s) {
         zusarnapi_RouteModifiers_setBoolModifier(modifiers, nullptr, true, s);
       },
       -52003, "zusarnapi_RouteModifiers_setBoolModifier"},
      {"string modifier value",
       [modifiers](zuerr_Status* s) {
         zusarnapi_RouteModifiers_setStringModifier(modifiers, "n", nullptr, s);
       },
       -52003, "zusarnapi_RouteModifiers_setStringModifier"},
      {"null record", [](zuerr_Status* s) { zusarnapi_RouteAttributes_setLifetime(nullptr, 1, s); },
       -52005, "zusarnapi_RouteAttributes_setLifetime"},
      {"null map",
       [](zuerr_Status* s) { zusarnapi_RouteModifiers_setBoolModifier(nullptr, "n", true, s); },
       -52005, "zusarnapi_RouteModifiers_setBoolModifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedStatus status;
    c.call(&status);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(payloadJson(status).value("component", ""), "zusarnapi");
    EXPECT_TRUE(locatedIn(payloadJson(status), c.function));
    OwnedStatus earlier(-4, "{}");
    c.call(&earlier);
    EXPECT_EQ(earlier.code, -4);
    EXPECT_STREQ(earlier.json, "{}");
  }
  EXPECT_TRUE(recordOf(a).required_modifiers.empty()) << "a failed setter adds no entry";
  EXPECT_FALSE(recordOf(a).__isset.owner_name);

  OwnedStatus earlier(-4, "{}");
  zusarnapi_RouteAttributes_setOwnerName(a, "kept out", &earlier);
  zusarnapi_RouteConstraints_setBoolConstraint(constraints, "kept out", true, &earlier);
  EXPECT_FALSE(recordOf(a).__isset.owner_name);
  EXPECT_TRUE(recordOf(a).constraints.empty());
  EXPECT_EQ(zusarnapi_RouteAttributes_getConstraints(nullptr), nullptr);
  zusarnapi_RouteAttributes_destroy(nullptr);
}

// One status with a positive code goes through the whole chain of setters. Each must store its
// value and leave both the code and the text of the warning alone.
TEST(RouteAttributes, AWarningInTheStatusDoesNotStopTheSetters) {
  Attributes attributes = newAttributes();
  zusarnapi_RouteAttributes* a = attributes.get();
  OwnedStatus status(3, "{\"warning\":1}");
  zusarnapi_RouteAttributes_setLifetime(a, ZUSARNAPI_LIFETIME_IMMEDIATE, &status);
  zusarnapi_RouteAttributes_setForceMultiDeviceRoute(a, true, &status);
  zusarnapi_RouteAttributes_setOwnerName(a, "owner", &status);
  zusarnapi_RouteConstraints_setBoolConstraint(zusarnapi_RouteAttributes_getConstraints(a), "b",
                                               true, &status);
  zusarnapi_RouteConstraints_setStringConstraint(zusarnapi_RouteAttributes_getSourceConstraints(a),
                                                 "s", "v", &status);
  zusarnapi_RouteModifiers_setBoolModifier(zusarnapi_RouteAttributes_getOptionalModifiers(a), "b",
                                           false, &status);
  zusarnapi_RouteModifiers_setStringModifier(zusarnapi_RouteAttributes_getRequiredModifiers(a), "s",
                                             "w", &status);
  EXPECT_EQ(status.code, 3);
  EXPECT_STREQ(status.json, "{\"warning\":1}");
  const zusarn::RouteAttributes& record = recordOf(a);
  EXPECT_EQ(record.lifetime, zusarn::RouteLifetime::IMMEDIATE);
  EXPECT_TRUE(record.__isset.force_multi_device_route && record.force_multi_device_route);
  EXPECT_EQ(record.owner_name, "owner");
  EXPECT_TRUE(record.constraints.at("b").bool_attr);
  EXPECT_EQ(record.source_constraints.at("s").str_attr, "v");
  // The type is checked instead of the value because false is also what an unset bool would show.
  EXPECT_EQ(record.optional_modifiers.at("b").attr_type, zusarn::AttributeType::BOOL);
  EXPECT_EQ(record.required_modifiers.at("s").str_attr, "w");
}

// One terminal with a string and a bool attribute.
std::vector<std::map<std::string, zusarn::Attribute>> oneTerminal() {
  // The __set_ calls also mark the optional fields as present, as in an attribute received from
  // the daemon.
  zusarn::Attribute name;
  name.__set_attr_type(zusarn::AttributeType::STRING);
  name.__set_str_attr("PFI0");
  zusarn::Attribute alias;
  alias.__set_attr_type(zusarn::AttributeType::BOOL);
  alias.__set_bool_attr(true);
  return {{{"name", name}, {"isAlias", alias}}};
}

// Turns a test vector into the opaque handle without copying it. The vector must outlive the
// handle, so it has to be a named variable and not a temporary.
const zusarnapi_TerminalContainer* handleOf(
    const std::vector<std::map<std::string, zusarn::Attribute>>& terminals) {
  return reinterpret_cast<const zusarnapi_TerminalContainer*>(&terminals);
}

TEST(TerminalGetters, RefuseTheEndUnknownNamesAndTheOtherType) {
  const auto terminals = oneTerminal();
  const zusarnapi_TerminalContainer* container = handleOf(terminals);
  const std::string endText = "Input iterator must not point to the end of the sequence";
  struct Case {
    const char* name;
    size_t iterator;
    const char* attribute;
    bool asString;
    std::string debugText;
  };
  const std::vector<Case> cases = {
      {"string getter at the end", 1, "name", true, endText},
      {"bool getter past the end", 7, "isAlias", false, endText},
      {"end with a NULL name", 1, nullptr, true, endText},
      {"string getter on a bool", 0, "isAlias", true,
       "Invalid attribute name passed to zusarnapi_getStringAttribute: isAlias"},
      {"bool getter on a string", 0, "name", false,
       "Invalid attribute name passed to zusarnapi_getBoolAttribute: name"},
      {"unknown name", 0, "Name", true,
       "Invalid attribute name passed to zusarnapi_getStringAttribute: Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedStatus status;
    if (c.asString) {
      EXPECT_EQ(zusarnapi_TerminalIterator_getStringAttribute(container, c.iterator, c.attribute,
                                                              &status),
                nullptr);
    } else {
      EXPECT_FALSE(
          zusarnapi_TerminalIterator_getBoolAttribute(container, c.iterator, c.attribute, &status));
    }
    EXPECT_EQ(status.code, -52005);
    const nlohmann::json payload = payloadJson(status);
    EXPECT_EQ(payload.value("error_constant", ""), kInvalidParameter);
    EXPECT_EQ(payload.value("zusarnapi_debug", ""), c.debugText);
    EXPECT_TRUE(locatedIn(payload, c.asString ? "zusarnapi_TerminalIterator_getStringAttribute"
                                              : "zusarnapi_TerminalIterator_getBoolAttribute"));
  }
  OwnedStatus status;
  EXPECT_EQ(zusarnapi_TerminalIterator_getStringAttribute(container, 0, nullptr, &status), nullptr);
  EXPECT_EQ(status.code, -52003);
}

// Unlike the setters, the getters read on when the status already holds an error, so results can
// still be inspected after a failure. A failing lookup must not replace the first error.
TEST(TerminalGetters, RunEvenWhenTheStatusHoldsAnError) {
  const auto terminals = oneTerminal();
  const zusarnapi_TerminalContainer* container = handleOf(terminals);
  OwnedStatus status(-9, "{\"first\":1}");
  EXPECT_STREQ(zusarnapi_TerminalIterator_getStringAttribute(container, 0, "name", &status),
               "PFI0");
  EXPECT_TRUE(zusarnapi_TerminalIterator_getBoolAttribute(container, 0, "isAlias", &status));
  EXPECT_FALSE(zusarnapi_TerminalIterator_getBoolAttribute(container, 0, "missing", &status));
  EXPECT_EQ(status.code, -9);
  EXPECT_STREQ(status.json, "{\"first\":1}");
}

// A container with no elements and a null container are both at their end at index 0, so a loop
// over either runs zero times and needs no separate check.
TEST(Iterators, BeginAtZeroAndAnEmptyOrMissingContainerIsAtItsEnd) {
  const std::vector<zusarn::DeviceInfo> none;
  const auto* devices = reinterpret_cast<const zusarnapi_DeviceContainer*>(&none);
  zusarnapi_DeviceIterator it = zusarnapi_DeviceContainer_begin(devices);
  EXPECT_EQ(it, 0u);
  EXPECT_TRUE(zusarnapi_DeviceIterator_isEnd(devices, it));
  EXPECT_EQ(zusarnapi_DeviceIterator_getDeviceName(devices, it), nullptr);
  EXPECT_TRUE(zusarnapi_DeviceIterator_isEnd(nullptr, 0));
  EXPECT_TRUE(zusarnapi_TerminalIterator_isEnd(nullptr, 0));
  // next has no container to compare with, so it simply adds one, here from 41 to 42. Finding the
  // end is left to isEnd.
  zusarnapi_TerminalIterator t = 41;
  zusarnapi_TerminalIterator_next(&t);
  EXPECT_EQ(t, 42u);
  // Null is accepted and ignored by next and by both destroy functions. The test passes if none of
  // them crashes.
  zusarnapi_DeviceIterator_next(nullptr);
  zusarnapi_DeviceContainer_destroy(nullptr);
  zusarnapi_TerminalContainer_destroy(nullptr);
}

}  // namespace
}  // namespace zusarn_client_test
