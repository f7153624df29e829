/*
 * Implements the ownership rules of route records. Attribute nodes enter a list as unique_ptr,
 * live as raw pointers in its tree, and leave either through release() or by deletion in
 * clearAttributeTree. Segments work the other way round from plain data: destroying one also
 * destroys its route in the adaptor. copyUnhandledSeedConstraints joins the two, filling each
 * candidate segment's list from the constraints of its seed.
 */
#include "RouteTypes.h"

#include <cstring>
#include <utility>

#include "RoutingAdaptorWrapper.h"
#include "status/throwError.h"

namespace zusarn {

namespace {

constexpr zuerr::Unit kUnit{"RouteTypes", ZU_COMPONENT};
// Reported as the "line" of the error. It is a fixed value, so moving the throw does not change
// the status callers see.
constexpr int kUnknownConstraintTypeLine = 104;

const TypedAttribute* attributeOf(const IntrusiveRbNode* node) {
  return static_cast<const TypedAttribute*>(node);
}

}  // namespace

bool compareStringKeys(const IntrusiveRbNode* a, const IntrusiveRbNode* b, void*) {
  return attributeOf(a)->name < attributeOf(b)->name;
}

AttributeList& AttributeList::operator=(AttributeList&& other) noexcept {
  // Without this check a self-assignment would free the very nodes it is meant to keep.
  if (this != &other) {
    clearAttributeTree(*this);
    tree_ = std::move(other.tree_);
  }
  return *this;
}

AttributeList::~AttributeList() { clearAttributeTree(*this); }

void AttributeList::insert(std::unique_ptr<TypedAttribute> node) {
  // The tree holds a raw pointer from here on. The comparison is strict, so equal names count as
  // neither before nor after each other.
  tree_.insert(node.release(), compareStringKeys, nullptr);
}

void AttributeList::addBool(const std::string& name, bool value) {
  auto node = std::make_unique<TypedAttribute>();
  node->name = name;
  node->scalarValue = value ? 1 : 0;
  node->type = kAttributeBool;
  insert(std::move(node));
}

void AttributeList::addSigned(const std::string& name, int64_t value) {
  auto node = std::make_unique<TypedAttribute>();
  node->name = name;
  // The bits are kept, not the magnitude: -5 is stored as 18446744073709551611 and signedValue()
  // turns it back into -5.
  node->scalarValue = static_cast<uint64_t>(value);
  node->type = kAttributeSigned;
  insert(std::move(node));
}

void AttributeList::addUnsigned(const std::string& name, uint64_t value) {
  auto node = std::make_unique<TypedAttribute>();
  node->name = name;
  node->scalarValue = value;
  node->type = kAttributeUnsigned;
  insert(std::move(node));
}

void AttributeList::addString(const std::string& name, const std::string& value) {
  auto node = std::make_unique<TypedAttribute>();
  node->name = name;
  node->stringValue = value;
  node->type = kAttributeString;
  insert(std::move(node));
}

TypedAttribute* AttributeList::first() const {
  return static_cast<TypedAttribute*>(tree_.step(nullptr, 1));
}

TypedAttribute* AttributeList::next(const TypedAttribute* node) const {
  return static_cast<TypedAttribute*>(tree_.step(node, 1));
}

TypedAttribute* AttributeList::find(const std::string& name) const {
  // Walk down keeping the leftmost node of that name seen so far.
  TypedAttribute* found = nullptr;
  IntrusiveRbNode* node = tree_.root;
  while (node) {
    TypedAttribute* attribute = static_cast<TypedAttribute*>(node);
    const int order = attribute->name.compare(name);
    if (order == 0) found = attribute;
    // An equal name also goes left, because an earlier node of that name can only be there. With
    // three nodes named "b", the walk ends with the one inserted first.
    node = node->child[order < 0 ? 1 : 0];
  }
  return found;
}

size_t AttributeList::size() const {
  size_t count = 0;
  // Walks the whole list, so the cost grows with its length; use empty() to test for no nodes.
  for (const TypedAttribute* node = first(); node; node = next(node)) ++count;
  return count;
}

std::unique_ptr<TypedAttribute> AttributeList::release(TypedAttribute* node) {
  // The node must be linked in this very list. Erasing only unlinks it, so it stays valid for the
  // caller.
  tree_.erase(node);
  return std::unique_ptr<TypedAttribute>(node);
}

void clearAttributeTree(AttributeList& list) {
  while (IntrusiveRbNode* node = list.tree_.step(nullptr, 1)) {
    // Unlink before deleting, since the tree links are inside the node. Each round asks for the
    // first node afresh, so no pointer to a deleted node is followed.
    list.tree_.erase(node);
    delete static_cast<TypedAttribute*>(node);
  }
}

void deleteConstraintNode(TypedAttribute* node) { delete node; }

RouteAttributeSet::~RouteAttributeSet() {
  // The lists' own destructors run after this body and find empty trees.
  clearAttributeTree(destinationConstraints);
  clearAttributeTree(sourceConstraints);
  clearAttributeTree(constraints);
  clearAttributeTree(optionalModifiers);
  clearAttributeTree(requiredModifiers);
}

void deleteRouteAttributeSet(RouteAttributeSet* attributes) { delete attributes; }

RouteSegment::~RouteSegment() {
  if (!adaptor) return;
  try {
    adaptor->destroyRoute(ticket);
  } catch (...) {
    // destroyRoute reports nothing; the record goes whatever happened.
  }
}

void deleteRouteSegment(RouteSegment* segment) { delete segment; }

void clearSegmentList(SegmentList& segments) {
  while (!segments.empty()) {
    // Taken out of the list first, so the list no longer holds the segment when its destructor
    // calls the adaptor at the end of this round.
    std::unique_ptr<RouteSegment> segment = std::move(segments.front());
    segments.pop_front();
  }
}

Route::~Route() {
  clearSegmentList(segments);
  attributes.reset();
}

void copyUnhandledSeedConstraints(SegmentList& candidates) {
  static const std::set<std::string> kNothingHandled;
  for (const std::unique_ptr<RouteSegment>& candidate : candidates) {
    const HopRecord* seed = candidate->seed;
    if (!seed || !seed->constraints) continue;
    const std::set<std::string>& handled =
        seed->handledConstraints ? *seed->handledConstraints : kNothingHandled;
    for (const TypedAttribute* constraint = seed->constraints->first(); constraint;
         constraint = seed->constraints->next(constraint)) {
      // Tested before the type, so a handled constraint is skipped even when its type is unknown.
      if (handled.count(constraint->name) != 0) continue;
      // Relies on the type values running from 1 to 4 without gaps; a default node with type 0 is
      // rejected too. Copies made before the throw stay in their candidates.
      if (constraint->type < kAttributeBool || constraint->type > kAttributeString) {
        zuerr::throwError(zuerr::errors::kErrorInvalidState, kUnit.at(kUnknownConstraintTypeLine));
      }
      // A node has one set of tree links and so fits in one list; the seed's list must also stay
      // intact for other candidates sharing it.
      auto copy = std::make_unique<TypedAttribute>();
      copy->name = constraint->name;
      copy->stringValue = constraint->stringValue;
      copy->scalarValue = constraint->scalarValue;
      copy->type = constraint->type;
      candidate->unmetConstraints.insert(std::move(copy));
    }
  }
}

}  // namespace zusarn
