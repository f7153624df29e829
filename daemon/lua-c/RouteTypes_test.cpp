/*
 * Tests attribute lists and the copying of seed constraints by turning each list into strings and
 * comparing them in order. That one comparison covers order, names, types and values together. The
 * segments built here have no adaptor, so destroying them calls nothing outside the records.
 */
#include "RouteTypes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "status/exception.h"

namespace {

using zusarn::AttributeList;
using zusarn::TypedAttribute;

// name=value per node in list order; values as type:text.
std::vector<std::string> describe(const AttributeList& list) {
  std::vector<std::string> out;
  for (const TypedAttribute* node = list.first(); node; node = list.next(node)) {
    std::string value;
    // The type prefix keeps values apart that print alike, such as an unsigned 5 and a string "5".
    switch (node->type) {
      case zusarn::kAttributeBool:
        value = node->boolValue() ? "b:true" : "b:false";
        break;
      case zusarn::kAttributeSigned:
        value = "i:" + std::to_string(node->signedValue());
        break;
      case zusarn::kAttributeUnsigned:
        value = "u:" + std::to_string(node->scalarValue);
        break;
      case zusarn::kAttributeString:
        value = "s:" + node->stringValue;
        break;
      default:
        // An unknown type shows up as, for example, "?5", so it cannot pass for a valid value.
        value = "?" + std::to_string(node->type);
    }
    out.push_back(node->name + "=" + value);
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(AttributeListTest, OrdersByteWiseAndKeepsEqualNamesInArrivalOrder) {
  AttributeList list;
  list.addString("b", "first b");
  // The largest 64-bit value, which would print as -1 if it were read as signed.
  list.addUnsigned("ab", 18446744073709551615ull);
  list.addBool("B", true);
  list.addString("b", "second b");
  list.addSigned("a", -5);
  list.addString("b", "third b");
  // Upper case "B" (0x42) sorts before "a" (0x61), and "a" before its extension "ab". The three
  // "b" nodes keep their order although other names arrived between them.
  EXPECT_EQ(describe(list), (Strings{"B=b:true", "a=i:-5", "ab=u:18446744073709551615",
                                     "b=s:first b", "b=s:second b", "b=s:third b"}));
  EXPECT_EQ(list.size(), 6u);
  ASSERT_NE(list.find("b"), nullptr);
  EXPECT_EQ(list.find("b")->stringValue, "first b");
  // "c" lies past the last name and the empty string before the first, so the two misses leave the
  // tree at opposite ends.
  EXPECT_EQ(list.find("c"), nullptr);
  EXPECT_EQ(list.find(""), nullptr);
}

TEST(AttributeListTest, ClearMoveAndReleaseOwnTheirNodes) {
  AttributeList list;
  list.addBool("x", false);
  list.addBool("y", true);
  AttributeList other;
  other.addString("z", "old");
  // The nodes that were in other are freed, not leaked (checked under ASan).
  other = std::move(list);
  // The source must give up its nodes, or both lists would delete them.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(describe(other), (Strings{"x=b:false", "y=b:true"}));

  std::unique_ptr<TypedAttribute> x = other.release(other.find("x"));
  EXPECT_EQ(x->name, "x");
  EXPECT_EQ(describe(other), (Strings{"y=b:true"}));
  // The unique_ptr lets go first, leaving deleteConstraintNode as the one place that frees the
  // node.
  zusarn::deleteConstraintNode(x.release());
  zusarn::deleteConstraintNode(nullptr);

  zusarn::clearAttributeTree(other);
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(other.first(), nullptr);
}

TEST(AttributeListTest, CompareStringKeysPutsAPrefixFirst) {
  TypedAttribute shorter, longer, high;
  shorter.name = "ab";
  longer.name = "abc";
  high.name = "b";
  EXPECT_TRUE(zusarn::compareStringKeys(&shorter, &longer, nullptr));
  EXPECT_FALSE(zusarn::compareStringKeys(&longer, &shorter, nullptr));
  EXPECT_TRUE(zusarn::compareStringKeys(&longer, &high, nullptr));
  // A name is not less than itself; the ordering needs this to treat equal names as equal.
  EXPECT_FALSE(zusarn::compareStringKeys(&shorter, &shorter, nullptr));
}

TEST(CopyUnhandledSeedConstraintsTest, UnhandledConstraintsOfEachCandidatesSeedBecomeUnmet) {
  AttributeList seedConstraints;
  seedConstraints.addBool("a", true);
  seedConstraints.addString("b", "x");
  seedConstraints.addSigned("c", -1);
  seedConstraints.addUnsigned("d", 9);
  // The seeds point at this set and at seedConstraints without owning them, so both are declared
  // before the candidates and outlive their use.
  const std::set<std::string> handled{"b"};
  zusarn::HopRecord seed;
  seed.constraints = &seedConstraints;
  seed.handledConstraints = &handled;
  zusarn::HopRecord unattached;  // no handled set: every constraint is unmet
  unattached.constraints = &seedConstraints;

  zusarn::SegmentList candidates;
  // Three cases in order: a seed with a handled set, a seed without one, and no seed at all.
  for (const zusarn::HopRecord* s :
       {&seed, &unattached, static_cast<zusarn::HopRecord*>(nullptr)}) {
    candidates.push_back(std::make_unique<zusarn::RouteSegment>());
    candidates.back()->seed = s;
  }
  // What the adaptor reported as unmet stays, in front of an equal name.
  candidates.front()->unmetConstraints.addBool("a", false);

  zusarn::copyUnhandledSeedConstraints(candidates);
  auto candidate = candidates.begin();
  // "b" is handled and left out. The copied "a=b:true" goes behind the "a=b:false" already there,
  // because insertion places a node after its equals.
  EXPECT_EQ(describe((*candidate)->unmetConstraints),
            (Strings{"a=b:false", "a=b:true", "c=i:-1", "d=u:9"}));
  ++candidate;
  // The same constraint list serves both seeds, so this also shows that the first candidate got
  // copies and the shared list kept its nodes.
  EXPECT_EQ(describe((*candidate)->unmetConstraints),
            (Strings{"a=b:true", "b=s:x", "c=i:-1", "d=u:9"}));
  ++candidate;
  EXPECT_TRUE((*candidate)->unmetConstraints.empty());
}

TEST(CopyUnhandledSeedConstraintsTest, UnknownConstraintTypeIsAnInternalError) {
  AttributeList seedConstraints;
  auto odd = std::make_unique<TypedAttribute>();
  odd->name = "odd";
  // One above kAttributeString (4), the first value past the accepted range.
  odd->type = 5;
  seedConstraints.insert(std::move(odd));
  zusarn::HopRecord seed;
  // handledConstraints stays null, so the odd constraint is not skipped and reaches the type
  // check.
  seed.constraints = &seedConstraints;
  zusarn::SegmentList candidates;
  candidates.push_back(std::make_unique<zusarn::RouteSegment>());
  candidates.back()->seed = &seed;
  try {
    zusarn::copyUnhandledSeedConstraints(candidates);
    FAIL() << "no error";
  } catch (const zuerr::ExceptionBase& error) {
    EXPECT_EQ(error.status()->code, -89110);
    // The 104 comes from a constant in the implementation, not from the position of the throw.
    EXPECT_STREQ(error.status()->json,
                 "{\"error_constant\":\"zusarn::kErrorInvalidState\",\"file\":\"RouteTypes\","
                 "\"line\":104,\"component\":\"zusarn\"}");
  }
  // The type is checked before the copy is made, so the rejected constraint leaves no trace.
  EXPECT_TRUE(candidates.front()->unmetConstraints.empty());
}

}  // namespace
