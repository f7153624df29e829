/*
 * Checks the conversion from client attributes to the route model. The first test feeds
 * addClientAttributes a mixed map and a list that is not empty; the second runs
 * makeRouteAttributeSet over the lifetime choices and then over a request with every other field
 * filled. Both compare lists through describe, which flattens a list to strings so that one
 * comparison covers names, types, values and order.
 */
#include "clientRouteAttributes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zusarn::AttributeList;
using Strings = std::vector<std::string>;

// name=value per node in list order; the conversion makes Booleans and
// strings only.
Strings describe(const AttributeList& list) {
  Strings out;
  for (const zusarn::TypedAttribute* node = list.first(); node; node = list.next(node)) {
    std::string value;
    if (node->type == zusarn::kAttributeBool) {
      value = node->boolValue() ? "b:true" : "b:false";
    } else if (node->type == zusarn::kAttributeString) {
      value = "s:" + node->stringValue;
    } else {
      // A node of another type shows its number, so it fails the comparison visibly instead of
      // passing for a string or Boolean.
      value = "?" + std::to_string(node->type);
    }
    out.push_back(node->name + "=" + value);
  }
  return out;
}

zusarn::Attribute stringAttribute(const std::string& value) {
  zusarn::Attribute attribute;
  attribute.__set_attr_type(zusarn::AttributeType::STRING);
  attribute.__set_str_attr(value);
  return attribute;
}

zusarn::Attribute boolAttribute(bool value) {
  zusarn::Attribute attribute;
  attribute.__set_attr_type(zusarn::AttributeType::BOOL);
  attribute.__set_bool_attr(value);
  return attribute;
}

TEST(ClientAttributeConversionTest, StringAndBoolConvertAndOtherTypesAreSkipped) {
  std::map<std::string, zusarn::Attribute> map;
  map["s"] = stringAttribute("text");
  map["t"] = boolAttribute(true);
  map["f"] = boolAttribute(false);
  zusarn::Attribute unknown;
  // A string value is given but attr_type is never set, so the value alone must not make a node.
  unknown.__set_str_attr("ignored");
  map["u"] = unknown;
  zusarn::Attribute outOfRange;
  // The cast puts a number in the type field that the conversion must treat as neither STRING nor
  // BOOL.
  outOfRange.__set_attr_type(static_cast<zusarn::AttributeType::type>(7));
  map["v"] = outOfRange;
  AttributeList list;
  // Shares its name with a map entry, to show that adding keeps an existing node of the same name.
  list.addString("s", "already there");
  zusarn::addClientAttributes(list, map);
  // Four nodes come out: one that was there plus three converted. They stand in name order, with
  // the older "s" ahead of the new one, and "u" and "v" leave no trace.
  EXPECT_EQ(describe(list), (Strings{"f=b:false", "s=s:already there", "s=s:text", "t=b:true"}));
}

TEST(ClientAttributeConversionTest, RouteAttributesFillEveryField) {
  // In the "unset" row the lifetime value is not used, because setLifetime is false and the setter
  // is skipped.
  struct Case {
    const char* name;
    bool setLifetime;
    zusarn::RouteLifetime::type lifetime;
    const char* expectedLifetime;
  };
  const Case cases[] = {
      {"unset", false, zusarn::RouteLifetime::SESSION, "session"},
      {"session", true, zusarn::RouteLifetime::SESSION, "session"},
      {"immediate", true, zusarn::RouteLifetime::IMMEDIATE, "immediate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zusarn::RouteAttributes attributes;
    if (c.setLifetime) attributes.__set_lifetime(c.lifetime);
    auto set = zusarn::makeRouteAttributeSet(attributes);
    EXPECT_EQ(set->lifetime, c.expectedLifetime);
    // With nothing but the lifetime ever set, the other fields must keep their empty or false
    // defaults.
    EXPECT_EQ(set->ownerName, "");
    EXPECT_FALSE(set->forceMultiDeviceRoute);
    EXPECT_TRUE(set->constraints.empty());
  }

  zusarn::RouteAttributes attributes;
  attributes.__set_owner_name("task");
  attributes.__set_force_multi_device_route(true);
  // Each map gets its own key, so a map converted into the wrong list would show up below.
  attributes.__set_required_modifiers({{"rm", boolAttribute(true)}});
  attributes.__set_optional_modifiers({{"om", stringAttribute("o")}});
  attributes.__set_constraints({{"c", stringAttribute("c")}});
  attributes.__set_source_constraints({{"sc", boolAttribute(false)}});
  attributes.__set_destination_constraints({{"dc", stringAttribute("d")}});
  auto set = zusarn::makeRouteAttributeSet(attributes);
  EXPECT_EQ(set->ownerName, "task");
  EXPECT_TRUE(set->forceMultiDeviceRoute);
  EXPECT_EQ(describe(set->requiredModifiers), (Strings{"rm=b:true"}));
  EXPECT_EQ(describe(set->optionalModifiers), (Strings{"om=s:o"}));
  EXPECT_EQ(describe(set->constraints), (Strings{"c=s:c"}));
  EXPECT_EQ(describe(set->sourceConstraints), (Strings{"sc=b:false"}));
  EXPECT_EQ(describe(set->destinationConstraints), (Strings{"dc=s:d"}));
  // release() gives up ownership first, so the set is freed once, by deleteRouteAttributeSet and
  // not again by the unique_ptr.
  zusarn::deleteRouteAttributeSet(set.release());
  // A null pointer must be accepted without a crash.
  zusarn::deleteRouteAttributeSet(nullptr);
}

}  // namespace
