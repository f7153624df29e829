/*
 * Exercises insertion, erasure, stepping and moving of a red-black tree whose nodes sit inside
 * test records. The tests own the records; the tree links their nodes and asks a comparison
 * callback for the order. checkRbTree verifies parent links, colours, equal black heights and
 * stepping both ways, and hands back the nodes in order. The fixed cases compare walks with
 * literal lists, while the longer ones check the structure after each erasure or step, the random
 * one also against std::multimap.
 */
#include "tree/intrusiveRbTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "tree/tests/rbTreeInvariants.h"

namespace {

struct Record {
  int key = 0;
  int id = 0;
  IntrusiveRbNode node;  // not first, so the conversion back is really exercised
};

const Record* recordOf(const IntrusiveRbNode* n) {
  return reinterpret_cast<const Record*>(reinterpret_cast<const char*>(n) - offsetof(Record, node));
}

bool byKey(const IntrusiveRbNode* a, const IntrusiveRbNode* b, void*) {
  return recordOf(a)->key < recordOf(b)->key;
}

// context points at a bool: true orders descending.
bool byKeyMaybeDescending(const IntrusiveRbNode* a, const IntrusiveRbNode* b, void* context) {
  const bool descending = *static_cast<bool*>(context);
  // Descending swaps the operands instead of negating the result, so equal keys still compare
  // false both ways, as a strict ordering needs.
  return descending ? recordOf(b)->key < recordOf(a)->key : recordOf(a)->key < recordOf(b)->key;
}

// A linked node has a non-zero parentAndColour, since even the root stores its header's address
// there, so all zeros marks a node outside any tree.
bool isZeroed(const IntrusiveRbNode& n) {
  return n.parentAndColour == 0 && n.child[0] == nullptr && n.child[1] == nullptr;
}

// Passing null to step() yields the first node in the given direction, and null comes back after
// the last, so an empty tree gives an empty list.
std::vector<int> walkKeys(const IntrusiveRbTree& tree, int direction) {
  std::vector<int> keys;
  for (const IntrusiveRbNode* n = tree.step(nullptr, direction); n != nullptr;
       n = tree.step(n, direction)) {
    keys.push_back(recordOf(n)->key);
  }
  return keys;
}

std::vector<int> walkIds(const IntrusiveRbTree& tree) {
  std::vector<int> ids;
  for (const IntrusiveRbNode* n = tree.step(nullptr, 1); n != nullptr; n = tree.step(n, 1)) {
    ids.push_back(recordOf(n)->id);
  }
  return ids;
}

void expectSound(const IntrusiveRbTree& tree) {
  std::vector<const IntrusiveRbNode*> inOrder;
  // checkRbTree returns the text of the first fault, so a failure prints it; the node list it
  // fills is not needed here.
  EXPECT_EQ(zusarn_test::checkRbTree(tree, inOrder), "");
}

TEST(IntrusiveRbTree, WalksInOrderBothWays) {
  Record records[3];
  const int keys[] = {3, 1, 2};
  IntrusiveRbTree tree;
  for (int i = 0; i < 3; ++i) {
    records[i].key = keys[i];
    tree.insert(&records[i].node, byKey, nullptr);
    expectSound(tree);
  }
  EXPECT_EQ(walkKeys(tree, 1), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(walkKeys(tree, 0), (std::vector<int>{3, 2, 1}));
  // Any non-zero direction walks forward.
  EXPECT_EQ(walkKeys(tree, 7), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(tree.step(&records[0].node, 1), nullptr);  // past the last
  EXPECT_EQ(tree.step(&records[1].node, 0), nullptr);  // before the first
}

TEST(IntrusiveRbTree, EqualKeysKeepInsertionOrder) {
  const int keys[] = {5, 5, 1, 5, 1, 9, 5};
  Record records[std::size(keys)];
  IntrusiveRbTree tree;
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    records[i].key = keys[i];
    records[i].id = static_cast<int>(i);
    tree.insert(&records[i].node, byKey, nullptr);
  }
  expectSound(tree);
  // Ids are insertion positions: the ones came at 2 and 4, the fives at 0, 1, 3 and 6, the nine at
  // 5.
  EXPECT_EQ(walkIds(tree), (std::vector<int>{2, 4, 0, 1, 3, 6, 5}));
  tree.erase(&records[1].node);
  tree.erase(&records[2].node);
  expectSound(tree);
  EXPECT_EQ(walkIds(tree), (std::vector<int>{4, 0, 3, 6, 5}));
  tree.insert(&records[1].node, byKey, nullptr);  // re-inserted: now the last of the fives
  EXPECT_EQ(walkIds(tree), (std::vector<int>{4, 0, 3, 6, 1, 5}));
}

TEST(IntrusiveRbTree, ErasingTheOnlyNodeLeavesAnEmptyTree) {
  Record record;
  IntrusiveRbTree tree;
  tree.insert(&record.node, byKey, nullptr);
  // The root's parent link is the address of the tree header itself, with bit 0 set because the
  // root is black.
  EXPECT_EQ(record.node.parentAndColour, reinterpret_cast<std::uintptr_t>(&tree) | 1);
  EXPECT_EQ(tree.step(nullptr, 1), &record.node);
  tree.erase(&record.node);
  EXPECT_EQ(tree.root, nullptr);
  EXPECT_EQ(tree.topMarker, 0u);
  EXPECT_EQ(tree.step(nullptr, 1), nullptr);
  EXPECT_EQ(tree.step(nullptr, 0), nullptr);
  EXPECT_TRUE(isZeroed(record.node));
}

TEST(IntrusiveRbTree, ErasingAZeroedNodeChangesNothing) {
  Record records[4];
  Record stranger;
  IntrusiveRbTree tree;
  for (int i = 0; i < 4; ++i) {
    records[i].key = i;
    tree.insert(&records[i].node, byKey, nullptr);
  }
  tree.erase(&records[2].node);
  tree.erase(&records[2].node);  // twice
  tree.erase(&stranger.node);    // never inserted
  expectSound(tree);
  EXPECT_EQ(walkKeys(tree, 1), (std::vector<int>{0, 1, 3}));
  EXPECT_TRUE(isZeroed(records[2].node));
  EXPECT_TRUE(isZeroed(stranger.node));
}

TEST(IntrusiveRbTree, ContextReachesTheComparison) {
  Record records[5];
  bool descending = true;
  IntrusiveRbTree tree;
  for (int i = 0; i < 5; ++i) {
    // Gives 0, 3, 1, 4, 2: each key once and out of order.
    records[i].key = (i * 3) % 5;
    tree.insert(&records[i].node, byKeyMaybeDescending, &descending);
  }
  expectSound(tree);
  EXPECT_EQ(walkKeys(tree, 1), (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(IntrusiveRbTree, MovingKeepsTheRootLinkedToItsHeader) {
  Record a[10];
  Record b[3];
  IntrusiveRbTree first;
  for (int i = 0; i < 10; ++i) {
    a[i].key = i;
    first.insert(&a[i].node, byKey, nullptr);
  }
  // The root points back at its header, so a move must redirect that link to the new address;
  // checkRbTree compares it with the tree it is given.
  IntrusiveRbTree second(std::move(first));
  EXPECT_EQ(first.root, nullptr);
  expectSound(first);
  expectSound(second);
  EXPECT_EQ(walkKeys(second, 1).size(), 10u);

  IntrusiveRbTree third;
  for (int i = 0; i < 3; ++i) {
    b[i].key = 100 + i;
    third.insert(&b[i].node, byKey, nullptr);
  }
  // Move assignment exchanges the two trees: third takes the ten nodes and second ends up with
  // 100, 101 and 102 rather than empty.
  third = std::move(second);
  expectSound(second);
  expectSound(third);
  EXPECT_EQ(walkKeys(third, 1).size(), 10u);
  EXPECT_EQ(walkKeys(second, 1), (std::vector<int>{100, 101, 102}));
  second.erase(&b[1].node);  // erasing through the new header works
  expectSound(second);
}

// Orders that stress particular rotations: sorted runs make the insert fix-up
// rotate at every level, erasing the root always takes the two-child path.
TEST(IntrusiveRbTree, SortedInsertionsAndSystematicErasures) {
  enum class Erase { FirstToLast, LastToFirst, Root, EverySecondThenRest };
  // For n = 300 zigzag yields 300, 1, 298, 3 and so on without a repeat, while all equal makes
  // placement depend on ties alone.
  const struct {
    const char* name;
    int (*key)(int i, int n);
  } insertions[] = {
      {"ascending", [](int i, int) { return i; }},
      {"descending", [](int i, int n) { return n - i; }},
      {"zigzag", [](int i, int n) { return i % 2 ? i : n - i; }},
      {"all equal", [](int, int) { return 7; }},
  };
  const Erase erasures[] = {Erase::FirstToLast, Erase::LastToFirst, Erase::Root,
                            Erase::EverySecondThenRest};
  constexpr int kCount = 300;
  for (const auto& insertion : insertions) {
    for (Erase erase : erasures) {
      SCOPED_TRACE(testing::Message() << insertion.name << " / " << static_cast<int>(erase));
      std::vector<Record> records(kCount);
      IntrusiveRbTree tree;
      for (int i = 0; i < kCount; ++i) {
        records[i].key = insertion.key(i, kCount);
        records[i].id = i;
        tree.insert(&records[i].node, byKey, nullptr);
      }
      std::vector<const IntrusiveRbNode*> inOrder;
      ASSERT_EQ(zusarn_test::checkRbTree(tree, inOrder), "");
      ASSERT_TRUE(std::is_sorted(inOrder.begin(), inOrder.end(), [](auto* x, auto* y) {
        return recordOf(x)->key < recordOf(y)->key;
      }));

      // Copied up front because checkRbTree clears and refills inOrder after each erasure. The
      // Root case leaves it empty and is resolved in the loop.
      std::vector<const IntrusiveRbNode*> victims;
      switch (erase) {
        case Erase::FirstToLast:
          victims = inOrder;
          break;
        case Erase::LastToFirst:
          victims.assign(inOrder.rbegin(), inOrder.rend());
          break;
        case Erase::Root:
          break;
        case Erase::EverySecondThenRest:
          for (std::size_t i = 0; i < inOrder.size(); i += 2) victims.push_back(inOrder[i]);
          for (std::size_t i = 1; i < inOrder.size(); i += 2) victims.push_back(inOrder[i]);
          break;
      }
      for (std::size_t left = kCount; left > 0; --left) {
        // left counts 300 down to 1, so the index runs 0 to 299. The root is read afresh each time
        // since erasing it puts another node there.
        auto* victim =
            erase == Erase::Root ? tree.root : const_cast<IntrusiveRbNode*>(victims[kCount - left]);
        tree.erase(victim);
        ASSERT_TRUE(isZeroed(*victim));
        ASSERT_EQ(zusarn_test::checkRbTree(tree, inOrder), "") << left - 1 << " left";
        ASSERT_EQ(inOrder.size(), left - 1);
      }
      EXPECT_EQ(tree.root, nullptr);
    }
  }
}

// Random insertions and erasures checked after every step against
// std::multimap, which keeps equal keys in insertion order too.
TEST(IntrusiveRbTree, RandomOperationsMatchMultimap) {
  const struct {
    unsigned seed;
    // Small ranges force long runs of equal keys among up to 400 records; 1000000 makes them rare.
    int keyRange;
    int steps;
  } runs[] = {{1, 4, 3000}, {2, 50, 3000}, {3, 1000000, 3000}, {4, 16, 6000}};
  for (const auto& run : runs) {
    SCOPED_TRACE(testing::Message() << "seed " << run.seed << " keys " << run.keyRange);
    std::mt19937 random(run.seed);
    // Sized once and never grown, because the tree, the map and both lists hold pointers into it.
    std::vector<Record> records(400);
    std::vector<Record*> free;
    for (std::size_t i = 0; i < records.size(); ++i) {
      records[i].id = static_cast<int>(i);
      free.push_back(&records[i]);
    }
    std::vector<Record*> live;
    std::multimap<int, Record*> expected;
    IntrusiveRbTree tree;
    std::vector<const IntrusiveRbNode*> inOrder;
    for (int step = 0; step < run.steps; ++step) {
      // Drift between filling and emptying so that both large and tiny trees occur.
      const bool grow = (step / 500) % 2 == 0;
      // Inserts are drawn 7 times in 10 while growing and 3 in 10 while shrinking. An empty live
      // list forces an insert, so the modulo by live.size() below never sees zero; an empty free
      // list forces an erasure.
      const bool insert = !free.empty() && (live.empty() || random() % 10 < (grow ? 7u : 3u));
      if (insert) {
        Record* r = free.back();
        free.pop_back();
        ASSERT_TRUE(isZeroed(r->node));
        r->key = static_cast<int>(random() % run.keyRange);
        tree.insert(&r->node, byKey, nullptr);
        expected.emplace(r->key, r);
        live.push_back(r);
      } else {
        const std::size_t index = random() % live.size();
        Record* r = live[index];
        // Fills the gap with the last entry, so removal needs no shifting; the order of live
        // carries no meaning.
        live[index] = live.back();
        live.pop_back();
        tree.erase(&r->node);
        ASSERT_TRUE(isZeroed(r->node));
        auto range = expected.equal_range(r->key);
        // Equal keys share a range, so the exact record has to be picked out by pointer; erasing
        // by key would drop them all.
        auto it = std::find_if(range.first, range.second, [r](auto& e) { return e.second == r; });
        ASSERT_NE(it, range.second);
        expected.erase(it);
        free.push_back(r);
      }
      ASSERT_EQ(zusarn_test::checkRbTree(tree, inOrder), "") << "step " << step;
      ASSERT_EQ(inOrder.size(), expected.size()) << "step " << step;
      auto it = expected.begin();
      for (const IntrusiveRbNode* n : inOrder) {
        // Compares records, not keys, so a wrong order among equal keys fails too.
        ASSERT_EQ(recordOf(n), it->second) << "step " << step;
        ++it;
      }
    }
  }
}

}  // namespace
