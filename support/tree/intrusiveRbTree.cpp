/*
 * Links, unlinks and walks nodes by parent pointers, without recursion or allocation. insert hangs
 * a red leaf and erase takes a node out; each then calls its rebalancing helper, which recolours
 * and rotates upwards until every path from the root again holds equally many black nodes and no
 * red node has a red child. The root's parent word holds the header's address, so replaceChild and
 * the upward loops must test for the header before treating that word as a node.
 */
#include "tree/intrusiveRbTree.h"

#include <cassert>

namespace {

constexpr std::uintptr_t kBlack = 1;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

std::uintptr_t parentAddress(const IntrusiveRbNode* n) { return n->parentAndColour & ~kBlack; }

// A tree header and a node both begin with one word; only the header's is
// below 2.
bool isHeader(std::uintptr_t p) { return *reinterpret_cast<const std::uintptr_t*>(p) < 2; }

// Null when n is the root.
IntrusiveRbNode* parentNode(const IntrusiveRbNode* n) {
  const std::uintptr_t p = parentAddress(n);
  return isHeader(p) ? nullptr : reinterpret_cast<IntrusiveRbNode*>(p);
}

// A null child counts as black, which lets the rebalancing code test missing children without a
// separate check.
bool isRed(const IntrusiveRbNode* n) { return n != nullptr && (n->parentAndColour & kBlack) == 0; }

bool isBlack(const IntrusiveRbNode* n) { return !isRed(n); }

void setBlack(IntrusiveRbNode* n) { n->parentAndColour |= kBlack; }

void setRed(IntrusiveRbNode* n) { n->parentAndColour &= ~kBlack; }

void copyColour(IntrusiveRbNode* to, const IntrusiveRbNode* from) {
  to->parentAndColour = (to->parentAndColour & ~kBlack) | (from->parentAndColour & kBlack);
}

// parent must have its low bit clear, or it would leak into the colour.
void setParent(IntrusiveRbNode* n, std::uintptr_t parent) {
  n->parentAndColour = parent | (n->parentAndColour & kBlack);
}

// Puts replacement (possibly null) where old hangs below parent, which may be
// the header.
void replaceChild(std::uintptr_t parent, const IntrusiveRbNode* old, IntrusiveRbNode* replacement) {
  if (isHeader(parent)) {
    reinterpret_cast<IntrusiveRbTree*>(parent)->root = replacement;
  } else {
    auto* p = reinterpret_cast<IntrusiveRbNode*>(parent);
    p->child[p->child[1] == old ? 1 : 0] = replacement;
  }
  if (replacement != nullptr) {
    setParent(replacement, parent);
  }
}

// Moves x down towards direction dir; its child on the other side takes its
// place. Every moved node keeps its colour.
void rotate(IntrusiveRbNode* x, int dir) {
  IntrusiveRbNode* y = x->child[1 - dir];
  x->child[1 - dir] = y->child[dir];
  if (y->child[dir] != nullptr) {
    setParent(y->child[dir], address(x));
  }
  // Must come before x gets its new parent, since it still needs x's old one.
  replaceChild(parentAddress(x), x, y);
  y->child[dir] = x;
  setParent(x, address(y));
}

IntrusiveRbNode* extreme(IntrusiveRbNode* n, int dir) {
  while (n->child[dir] != nullptr) {
    n = n->child[dir];
  }
  return n;
}

// Restores the colour rules after a red node was linked in as a leaf.
void rebalanceAfterInsert(IntrusiveRbNode* node) {
  for (;;) {
    IntrusiveRbNode* parent = parentNode(node);
    if (parent == nullptr) {
      setBlack(node);
      return;
    }
    if (isBlack(parent)) {
      return;
    }
    IntrusiveRbNode* grandparent = parentNode(parent);
    if (grandparent == nullptr) {
      setBlack(parent);
      return;
    }
    const int side = grandparent->child[1] == parent ? 1 : 0;
    IntrusiveRbNode* uncle = grandparent->child[1 - side];
    // Pushing the grandparent's black down to both its children keeps every path's black count,
    // but the now red grandparent may clash with its own parent, so the loop goes on from there.
    if (isRed(uncle)) {
      setBlack(parent);
      setBlack(uncle);
      setRed(grandparent);
      node = grandparent;
      continue;
    }
    // An inner node is first turned outwards so that one rotation of the grandparent finishes.
    // Inserting 3, 1, 2: 2 rises above 1, then turns black and rises above a red 3, leaving 2 over
    // 1 and 3.
    if (parent->child[1 - side] == node) {
      rotate(parent, side);
      parent = node;
    }
    setBlack(parent);
    setRed(grandparent);
    rotate(grandparent, 1 - side);
    return;
  }
}

// The subtree on side `side` of parent lost one black node on each path;
// node (possibly null) is its black top.
void rebalanceAfterErase(IntrusiveRbNode* node, std::uintptr_t parentWord, int side) {
  while (!isHeader(parentWord)) {
    auto* parent = reinterpret_cast<IntrusiveRbNode*>(parentWord);
    // Never null: the short side is missing a black node, so the other side must hold at least
    // one.
    IntrusiveRbNode* sibling = parent->child[1 - side];
    // Swapping colours and rotating changes no black count but gives parent a black child on the
    // far side, which the cases below rely on.
    if (isRed(sibling)) {
      setBlack(sibling);
      setRed(parent);
      rotate(parent, side);
      sibling = parent->child[1 - side];
    }
    // Reddening the sibling makes both sides equally short, so the lack moves up to parent. A red
    // parent ends the loop and makes up for it by turning black below.
    if (isBlack(sibling->child[0]) && isBlack(sibling->child[1])) {
      setRed(sibling);
      node = parent;
      if (isRed(node)) {
        break;
      }
      parentWord = parentAddress(node);
      if (!isHeader(parentWord)) {
        side = reinterpret_cast<IntrusiveRbNode*>(parentWord)->child[1] == node ? 1 : 0;
      }
      continue;
    }
    // Only the near child is red here; this turns it into a black sibling with a red far child, as
    // the final rotation needs.
    if (isBlack(sibling->child[1 - side])) {
      setBlack(sibling->child[side]);
      setRed(sibling);
      rotate(sibling, 1 - side);
      sibling = parent->child[1 - side];
    }
    // The sibling takes over parent's place and colour, while parent comes down black on the short
    // side and supplies the missing node.
    copyColour(sibling, parent);
    setBlack(parent);
    setBlack(sibling->child[1 - side]);
    rotate(parent, side);
    return;
  }
  // Null only when the tree's sole node was erased.
  if (node != nullptr) {
    setBlack(node);
  }
}

}  // namespace

IntrusiveRbTree::IntrusiveRbTree(IntrusiveRbTree&& other) noexcept : root(other.root) {
  other.root = nullptr;
  if (root != nullptr) {
    setParent(root, address(this));
  }
}

IntrusiveRbTree& IntrusiveRbTree::operator=(IntrusiveRbTree&& other) noexcept {
  if (this != &other) {
    IntrusiveRbNode* mine = root;
    root = other.root;
    other.root = mine;
    if (root != nullptr) {
      setParent(root, address(this));
    }
    if (other.root != nullptr) {
      setParent(other.root, address(&other));
    }
  }
  return *this;
}

void IntrusiveRbTree::insert(IntrusiveRbNode* node, Less less, void* context) {
  assert(node->parentAndColour == 0 && node->child[0] == nullptr && node->child[1] == nullptr);
  node->child[0] = nullptr;
  node->child[1] = nullptr;
  if (root == nullptr) {
    root = node;
    node->parentAndColour = address(this) | kBlack;
    return;
  }
  IntrusiveRbNode* parent = root;
  int side;
  for (;;) {
    // A tie goes right, so less must be strict for equal keys to keep their order.
    side = less(node, parent, context) ? 0 : 1;
    if (parent->child[side] == nullptr) {
      break;
    }
    parent = parent->child[side];
  }
  parent->child[side] = node;
  node->parentAndColour = address(parent);  // red
  rebalanceAfterInsert(node);
}

void IntrusiveRbTree::erase(IntrusiveRbNode* node) {
  if (node->parentAndColour == 0) {
    return;
  }
  // Where the removed black, if any, is missing: below fixParent on fixSide,
  // with fixNode (possibly null) now at that place.
  IntrusiveRbNode* fixNode;
  std::uintptr_t fixParent;
  int fixSide = 0;
  bool removedBlack;

  if (node->child[0] != nullptr && node->child[1] != nullptr) {
    // The successor is relinked into node's place rather than swapping
    // contents: the nodes belong to records that others point to.
    IntrusiveRbNode* successor = extreme(node->child[1], 0);
    // Read before copyColour overwrites it: the colour lost is the one at the successor's old
    // place. Erasing a black 2 over red 1 and 3 puts 3 there in black, and nothing needs
    // rebalancing.
    removedBlack = isBlack(successor);
    fixNode = successor->child[1];
    // The successor keeps its own right child here, so the gap lies below the successor itself,
    // not below the node being erased.
    if (parentAddress(successor) == address(node)) {
      fixParent = address(successor);
      fixSide = 1;
    } else {
      fixParent = parentAddress(successor);
      fixSide = 0;
      auto* successorParent = reinterpret_cast<IntrusiveRbNode*>(fixParent);
      successorParent->child[0] = fixNode;
      if (fixNode != nullptr) {
        setParent(fixNode, fixParent);
      }
      successor->child[1] = node->child[1];
      setParent(successor->child[1], address(successor));
    }
    replaceChild(parentAddress(node), node, successor);
    successor->child[0] = node->child[0];
    setParent(successor->child[0], address(successor));
    copyColour(successor, node);
  } else {
    removedBlack = isBlack(node);
    fixNode = node->child[0] != nullptr ? node->child[0] : node->child[1];
    fixParent = parentAddress(node);
    // The side has to be read while node is still linked; under the header it goes unused, as
    // rebalancing stops at once.
    if (!isHeader(fixParent)) {
      fixSide = reinterpret_cast<IntrusiveRbNode*>(fixParent)->child[1] == node ? 1 : 0;
    }
    replaceChild(fixParent, node, fixNode);
  }

  if (removedBlack) {
    if (isRed(fixNode)) {
      setBlack(fixNode);
    } else {
      rebalanceAfterErase(fixNode, fixParent, fixSide);
    }
  }
  node->parentAndColour = 0;
  node->child[0] = nullptr;
  node->child[1] = nullptr;
}

IntrusiveRbNode* IntrusiveRbTree::step(const IntrusiveRbNode* node, int direction) const {
  const int dir = direction != 0 ? 1 : 0;
  if (node == nullptr) {
    // Going forward starts at the leftmost node, going backward at the rightmost, hence the
    // opposite side.
    return root == nullptr ? nullptr : extreme(root, 1 - dir);
  }
  if (node->child[dir] != nullptr) {
    return extreme(node->child[dir], 1 - dir);
  }
  // Climbs until it arrives from the side opposite to dir. With 2 over 1 and 3, going forward from
  // 1 returns 2, while from 3 the climb passes the root and gives null.
  for (;;) {
    IntrusiveRbNode* parent = parentNode(node);
    if (parent == nullptr) {
      return nullptr;
    }
    if (parent->child[1 - dir] == node) {
      return parent;
    }
    node = parent;
  }
}
