// A byte stream drives insertions, erasures and key searches on a tree and on
// std::multimap side by side; the tree's structure is checked after each step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "tree/intrusiveRbTree.h"
#include "tree/tests/rbTreeInvariants.h"

namespace {

struct Record {
  IntrusiveRbNode node;
  unsigned key = 0;
};

const Record* recordOf(const IntrusiveRbNode* n) { return reinterpret_cast<const Record*>(n); }

bool byKey(const IntrusiveRbNode* a, const IntrusiveRbNode* b, void*) {
  return recordOf(a)->key < recordOf(b)->key;
}

// The first node whose key is not below key, found by descending from the root.
const IntrusiveRbNode* lowerBound(const IntrusiveRbTree& tree, unsigned key) {
  const IntrusiveRbNode* found = nullptr;
  for (const IntrusiveRbNode* n = tree.root; n != nullptr;) {
    if (recordOf(n)->key < key) {
      n = n->child[1];
    } else {
      found = n;
      n = n->child[0];
    }
  }
  return found;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> records(64);
  std::vector<Record*> live;
  std::multimap<unsigned, Record*> expected;
  IntrusiveRbTree tree;
  std::vector<const IntrusiveRbNode*> inOrder;

  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i];
    const std::uint8_t arg = data[i + 1];
    switch (op % 4) {
      case 0:
      case 1: {  // insert into a free record; keys collide often on purpose
        Record* r = &records[arg % records.size()];
        if (r->node.parentAndColour != 0) break;
        check(r->node.child[0] == nullptr && r->node.child[1] == nullptr);
        r->key = (op / 4) % 16;
        tree.insert(&r->node, byKey, nullptr);
        expected.emplace(r->key, r);
        live.push_back(r);
        break;
      }
      case 2: {  // erase a live record
        if (live.empty()) break;
        const std::size_t index = arg % live.size();
        Record* r = live[index];
        live[index] = live.back();
        live.pop_back();
        tree.erase(&r->node);
        check(r->node.parentAndColour == 0 && r->node.child[0] == nullptr &&
              r->node.child[1] == nullptr);
        auto range = expected.equal_range(r->key);
        auto it = range.first;
        while (it != range.second && it->second != r) ++it;
        check(it != range.second);
        expected.erase(it);
        break;
      }
      case 3: {  // search
        const unsigned key = arg % 17;
        const IntrusiveRbNode* found = lowerBound(tree, key);
        auto it = expected.lower_bound(key);
        check(it == expected.end() ? found == nullptr : found == &it->second->node);
        break;
      }
    }
    check(zusarn_test::checkRbTree(tree, inOrder).empty());
    check(inOrder.size() == expected.size());
    auto it = expected.begin();
    for (const IntrusiveRbNode* n : inOrder) {
      check(n == &it->second->node);
      ++it;
    }
  }
  return 0;
}
