// Red-black tree whose nodes live inside the records it orders, so that
// keeping records sorted never allocates: the owners decide where nodes live
// and when they are freed. The comparison is given at each insertion; the tree
// keeps none of its own.
#pragma once

#include <cstdint>
#include <type_traits>

struct IntrusiveRbNode {
  // Low bit: colour (1 black, 0 red); other bits: the parent's address, which
  // for the root is the tree header's. A node in no tree has all words zero.
  std::uintptr_t parentAndColour = 0;
  IntrusiveRbNode* child[2] = {nullptr, nullptr};  // 0 left, 1 right
};

class IntrusiveRbTree {
 public:
  // Strict weak order of the records that a and b are embedded in.
  using Less = bool (*)(const IntrusiveRbNode* a, const IntrusiveRbNode* b, void* context);

  IntrusiveRbTree() = default;
  // The root points back at its header, so a moved tree re-points it; a copy
  // would share nodes between two trees and is not allowed.
  IntrusiveRbTree(IntrusiveRbTree&& other) noexcept;
  // Exchanges the two trees' nodes: nothing is left linked to a header that no
  // longer holds it.
  IntrusiveRbTree& operator=(IntrusiveRbTree&& other) noexcept;
  IntrusiveRbTree(const IntrusiveRbTree&) = delete;
  IntrusiveRbTree& operator=(const IntrusiveRbTree&) = delete;

  // node must be zeroed. It goes after every node that is not greater, so
  // equal keys stay in insertion order.
  void insert(IntrusiveRbNode* node, Less less, void* context);

  // Unlinks node from this tree and zeroes it. A zeroed node (in no tree, or
  // erased already) is left alone.
  void erase(IntrusiveRbNode* node);

  // direction 1: the in-order successor, 0: the predecessor. A null node gives
  // the first (1) or last (0) node. Null past either end and in an empty tree.
  IntrusiveRbNode* step(const IntrusiveRbNode* node, int direction) const;

  // Always below 2, unlike any node's parentAndColour: an upward walk knows it
  // has reached the header by it.
  std::uintptr_t topMarker = 0;
  IntrusiveRbNode* root = nullptr;
};

static_assert(std::is_standard_layout_v<IntrusiveRbNode>);
static_assert(std::is_standard_layout_v<IntrusiveRbTree>);
static_assert(alignof(IntrusiveRbNode) >= 2 && alignof(IntrusiveRbTree) >= 2,
              "the colour bit needs even addresses");
