// The records that hold a route while it lives in a session: its attributes,
// its two ends and the adaptor routes (segments) it is made of. Plain
// structures with owning members; all of it is used under the owning
// session's runner mutex.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tree/intrusiveRbTree.h"

namespace zusarn {

namespace routingAdaptorWrapper {
class RoutingAdaptorWrapper;
}

enum AttributeValueType : int32_t {
  kAttributeBool = 1,
  kAttributeSigned = 2,
  kAttributeUnsigned = 3,
  kAttributeString = 4,
};

enum RouteStateValue : int32_t {
  kRouteStateNone = 0,
  kRouteStateCalculated = 100,
  kRouteStateReserved = 200,
  kRouteStateProgrammed = 300,
};

// Names the daemon itself reads or writes in a route's attribute lists.
constexpr const char* kCalculateIgnoresReservations = "calculateIgnoresReservations";
constexpr const char* kUseTriggerBusType = "useTriggerBusType";
constexpr const char* kRouteGroupId = "zusarn_routeGroupID";
constexpr const char* kInversionNeeded = "inversionNeeded";

constexpr const char* kLifetimeSession = "session";
constexpr const char* kLifetimeImmediate = "immediate";

// One named value of an attribute list. The tree links come first so that a
// node converts to its record with a static_cast.
struct TypedAttribute : IntrusiveRbNode {
  std::string name;
  std::string stringValue;
  // Bool (low byte), signed or unsigned 64-bit value, by type.
  uint64_t scalarValue = 0;
  int32_t type = 0;

  bool boolValue() const { return (scalarValue & 0xFF) != 0; }
  int64_t signedValue() const { return static_cast<int64_t>(scalarValue); }
};

// a.name < b.name, byte-wise, shorter first on a common prefix.
bool compareStringKeys(const IntrusiveRbNode* a, const IntrusiveRbNode* b, void* context);

// Attributes ordered by name; equal names keep their arrival order. Owns its
// nodes.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(AttributeList&& other) noexcept = default;
  AttributeList& operator=(AttributeList&& other) noexcept;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList();

  // Takes the node over; it goes after every node of the same name.
  void insert(std::unique_ptr<TypedAttribute> node);
  void addBool(const std::string& name, bool value);
  void addSigned(const std::string& name, int64_t value);
  void addUnsigned(const std::string& name, uint64_t value);
  void addString(const std::string& name, const std::string& value);

  // In name order; null past the end.
  TypedAttribute* first() const;
  TypedAttribute* next(const TypedAttribute* node) const;
  // The first node of that name, or null.
  TypedAttribute* find(const std::string& name) const;
  bool empty() const { return tree_.root == nullptr; }
  size_t size() const;

  // Unlinks the node and gives it back to the caller.
  std::unique_ptr<TypedAttribute> release(TypedAttribute* node);

 private:
  friend void clearAttributeTree(AttributeList& list);
  IntrusiveRbTree tree_;
};

// Removes and deletes every node, first to last.
void clearAttributeTree(AttributeList& list);
// Frees a node that is in no list; null does nothing.
void deleteConstraintNode(TypedAttribute* node);

struct RouteAttributeSet {
  std::string lifetime = kLifetimeSession;
  std::string ownerName;
  AttributeList requiredModifiers;
  AttributeList optionalModifiers;
  AttributeList constraints;
  AttributeList sourceConstraints;
  AttributeList destinationConstraints;
  bool forceMultiDeviceRoute = false;

  RouteAttributeSet() = default;
  RouteAttributeSet(const RouteAttributeSet&) = delete;
  RouteAttributeSet& operator=(const RouteAttributeSet&) = delete;
  // The lists are cleared from the destination constraints back to the
  // required modifiers, then the strings go.
  ~RouteAttributeSet();
};

// Frees the set; null does nothing.
void deleteRouteAttributeSet(RouteAttributeSet* attributes);

// A seed of the route search: where a leg may start on one device.
struct RouteSegment;
struct HopRecord {
  std::string srcDeviceToken;
  std::string deviceId;
  std::string terminal;
  // The constraints still to be met from here on.
  const AttributeList* constraints = nullptr;
  const RouteSegment* prevSegment = nullptr;
  // The names the adaptor being asked evaluates itself; set only while the
  // exchange talks to that adaptor.
  const std::set<std::string>* handledConstraints = nullptr;
  uint32_t cost = 0;
};

// One route inside one routing adaptor (a possibility while it is a
// candidate). Deleting a segment whose adaptor is set destroys the adaptor
// route, so no adaptor route outlives the daemon's record of it.
struct RouteSegment {
  AttributeList unmetConstraints;
  std::string deviceName;
  std::string sourceTerminal;
  std::string destination;
  std::string busType;
  std::string busName;
  uint32_t busLine = 0;
  uint32_t ticket = 0;
  uint32_t cost = 0;
  uint32_t indexOfStartingSeed = 0;
  const HopRecord* seed = nullptr;
  // Kept alive by the session's route database, not by the segment.
  routingAdaptorWrapper::RoutingAdaptorWrapper* adaptor = nullptr;

  RouteSegment() = default;
  RouteSegment(const RouteSegment&) = delete;
  RouteSegment& operator=(const RouteSegment&) = delete;
  ~RouteSegment();
};

using SegmentList = std::list<std::unique_ptr<RouteSegment>>;

// Destroys and frees the segment; null does nothing.
void deleteRouteSegment(RouteSegment* segment);
// Unlinks, destroys and frees every segment, first to last.
void clearSegmentList(SegmentList& segments);

struct RouteEndpoint {
  std::string uri;
  std::string deviceName;
  std::string deviceId;
  std::string terminalName;
  std::string canonicalName;
  // The adaptor of the first (source) or last (destination) segment.
  routingAdaptorWrapper::RoutingAdaptorWrapper* adaptor = nullptr;
};

// One route of a session; the tree links order it in its route database.
struct Route : IntrusiveRbNode {
  uint32_t ticket = 0;
  int32_t state = kRouteStateNone;
  RouteEndpoint source;
  RouteEndpoint destination;
  std::unique_ptr<RouteAttributeSet> attributes;
  // In signal order, the first segment at the source.
  SegmentList segments;

  Route() = default;
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  // Segments first (each destroying its adaptor route), then the attributes,
  // the destination and the source.
  ~Route();
};

// Adds to every candidate's unmet constraints a copy of each constraint of
// its seed that the seed's adaptor does not handle. A constraint of unknown
// type is an internal error (-89110); candidates without a seed are left as
// they are.
void copyUnhandledSeedConstraints(SegmentList& candidates);

}  // namespace zusarn
