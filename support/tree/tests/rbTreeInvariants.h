// Structural check of an IntrusiveRbTree for tests and fuzzers: links, colour
// rules and agreement of step() with the in-order walk.
#pragma once

#include <string>
#include <vector>

#include "tree/intrusiveRbTree.h"

namespace zusarn_test {

namespace detail {

inline std::uintptr_t addressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Returns the black height of the subtree, or -1 after writing the fault.
inline int checkSubtree(const IntrusiveRbNode* node, std::uintptr_t expectedParent, int depth,
                        std::vector<const IntrusiveRbNode*>& inOrder, std::string& fault) {
  if (node == nullptr) {
    return 1;
  }
  if (depth > 128) {
    fault = "tree deeper than any balanced tree of this size (cycle?)";
    return -1;
  }
  if ((node->parentAndColour & ~std::uintptr_t{1}) != expectedParent) {
    fault = "wrong parent link";
    return -1;
  }
  const bool black = (node->parentAndColour & 1) != 0;
  if (!black) {
    for (const IntrusiveRbNode* c : node->child) {
      if (c != nullptr && (c->parentAndColour & 1) == 0) {
        fault = "red node with a red child";
        return -1;
      }
    }
  }
  const int left = checkSubtree(node->child[0], addressOf(node), depth + 1, inOrder, fault);
  if (left < 0) return -1;
  inOrder.push_back(node);
  const int right = checkSubtree(node->child[1], addressOf(node), depth + 1, inOrder, fault);
  if (right < 0) return -1;
  if (left != right) {
    fault = "paths with different numbers of black nodes";
    return -1;
  }
  return left + (black ? 1 : 0);
}

}  // namespace detail

// Empty when the tree is sound; otherwise the first fault found. inOrder gets
// the nodes in order.
inline std::string checkRbTree(const IntrusiveRbTree& tree,
                               std::vector<const IntrusiveRbNode*>& inOrder) {
  inOrder.clear();
  std::string fault;
  if (tree.topMarker >= 2) {
    return "header word not below 2";
  }
  if (tree.root != nullptr && (tree.root->parentAndColour & 1) == 0) {
    return "red root";
  }
  if (detail::checkSubtree(tree.root, detail::addressOf(&tree), 0, inOrder, fault) < 0) {
    return fault;
  }
  const IntrusiveRbNode* n = tree.step(nullptr, 1);
  for (const IntrusiveRbNode* expected : inOrder) {
    if (n != expected) return "forward step disagrees with the in-order walk";
    n = tree.step(n, 1);
  }
  if (n != nullptr) return "forward step runs past the last node";
  n = tree.step(nullptr, 0);
  for (auto it = inOrder.rbegin(); it != inOrder.rend(); ++it) {
    if (n != *it) return "backward step disagrees with the in-order walk";
    n = tree.step(n, 0);
  }
  if (n != nullptr) return "backward step runs past the first node";
  return {};
}

}  // namespace zusarn_test
