// The multi-device route search: breadth-first over devices, one level of
// seeds (where a leg may start) at a time, grouped by device. Each adaptor is
// asked once per group of seeds with equal constraints; the bus database and
// the terminal information say where a leg's bus line leads.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "CommandRunnerInternal.h"
#include "adaptorExchange.h"
#include "status/exception.h"
#include "sysapi.h"

namespace zusarn {

namespace {

using runner::CandidateList;
using runner::kUnit;
namespace errors = zuerr::errors;

// What the search reports when it runs out of seeds before it first failed
// at the destination, and when it failed there twice across devices.
constexpr int32_t kTrigLineNotFound = errors::kErrorTrigLineNotFound.code;
// Finds a route by alternating two steps: adaptors propose legs across one device, and each leg's
// bus line is followed to terminals that become the seeds of the next level. multiDeviceSearch()
// drives this, at each level first trying to finish on the destination device and then expanding
// every group that is left. Seeds and legs refer to each other by raw pointer, so legs are moved
// between lists only by splicing and are kept until the levels are gone. Once a last leg is
// chosen, the same pointers are followed backwards to assemble the route.
constexpr int32_t kDestinationExhausted = errors::kDestinationExhausted.code;

constexpr const char* kLostLegText = "A leg of the chosen route is missing";

// The same text in two roles: a prefix to compare with and a bus type to ask for.
constexpr const char* kStarBusPrefix = "PXI_Star";
constexpr const char* kStarBus = "PXI_Star";
constexpr const char* kStarControllerBus = "PXI_Star_Controller";

// Locations reported with the errors thrown below, one per failure, so that they can be told
// apart. They are plain constants and do not follow the code when it moves.
constexpr int kTrigLineNotFoundSingleDeviceLine = 696;
constexpr int kTrigLineNotFoundLine = 700;
constexpr int kRouteNotSupportedLine = 705;
constexpr int kNoMoreSeedsLine = 724;
constexpr int kLostLegLine = 760;

// The first two failures at the destination are counted and leave its group in the level to be
// expanded. From the third on, the group is erased instead.
constexpr uint32_t kMaximumDestinationAttempts = 2;

}  // namespace

using SeedList = std::list<HopRecord>;

// The seeds sit in a std::list because legs and partitions hold their addresses while others are
// added or erased.
struct SeedGroup {
  std::string deviceId;
  SeedList seeds;
};

struct SeedLevel {
  std::list<SeedGroup> groups;
};

using LevelList = std::list<std::unique_ptr<SeedLevel>>;

std::string describeHop(const std::string& deviceId, const std::string& busType,
                        const std::string& busName, uint32_t busLine) {
  const std::string line = std::to_string(busLine);
  std::string hop;
  hop.reserve(deviceId.size() + busType.size() + busName.size() + line.size() + 4);
  hop.append(deviceId).append("/").append(busType).append("(").append(busName).append(")/").append(
      line);
  return hop;
}

namespace {

SeedGroup* findGroup(SeedLevel& level, const std::string& deviceId) {
  for (SeedGroup& group : level.groups) {
    if (group.deviceId == deviceId) return &group;
  }
  return nullptr;
}

// Constraints are part of a seed's identity: the same terminal reached with different unmet
// constraints is a different seed.
HopRecord* findSeed(SeedLevel& level, const std::string& deviceId, const std::string& terminal,
                    const AttributeList& constraints) {
  SeedGroup* group = findGroup(level, deviceId);
  if (!group) return nullptr;
  for (HopRecord& seed : group->seeds) {
    if (seed.terminal == terminal && attributeListsEqual(*seed.constraints, constraints)) {
      return &seed;
    }
  }
  return nullptr;
}

// The seed borrows the leg and its constraint list, so the leg must outlive the seed.
void pointSeedAt(HopRecord& seed, const RouteSegment& leg, const std::string& token) {
  seed.srcDeviceToken = token;
  seed.constraints = &leg.unmetConstraints;
  seed.prevSegment = &leg;
  seed.cost = leg.cost;
}

// A seed that would send the signal back to the device and terminal it left
// two legs earlier, unless that terminal allows it.
bool bounces(const HopRecord& seed) {
  const RouteSegment* previous = seed.prevSegment;
  if (!previous) return false;
  const HopRecord* previousSeed = previous->seed;
  // First legs have no seed, so seeds of the first level end here and never bounce. On the second
  // level, if leg 1 left device D at terminal T and leg 2 leads back to D and T, the seed is
  // dropped.
  if (!previousSeed) return false;
  const RouteSegment* twoBack = previousSeed->prevSegment;
  if (!twoBack) return false;
  return seed.deviceId == twoBack->adaptor->deviceId() && seed.terminal == twoBack->destination &&
         !sysapi::getAllowBounceOff(seed.deviceId, seed.terminal);
}

void removeBouncingSeeds(SeedList& seeds) {
  for (auto seed = seeds.begin(); seed != seeds.end();) {
    seed = bounces(*seed) ? seeds.erase(seed) : std::next(seed);
  }
}

// Where a leg that is not the last may end on the device.
std::vector<std::string> legDestinations(const std::string& deviceId,
                                         const RouteAttributeSet& attributes) {
  const TypedAttribute* busType = attributes.optionalModifiers.find(kUseTriggerBusType);
  // Without a string-valued bus type every external terminal qualifies.
  if (!busType || busType->type != kAttributeString) return sysapi::getExternalTerminals(deviceId);
  const std::string& wanted = busType->stringValue;
  // Eight characters are compared, so "PXI_Star_Controller" matches as well as "PXI_Star", and
  // either one yields the terminals of both types.
  if (wanted.compare(0, 8, kStarBusPrefix) == 0 && wanted.size() >= 8) {
    std::vector<std::string> terminals = sysapi::getExternalTerminalsForBusType(deviceId, kStarBus);
    std::vector<std::string> controller =
        sysapi::getExternalTerminalsForBusType(deviceId, kStarControllerBus);
    terminals.insert(terminals.end(), controller.begin(), controller.end());
    return terminals;
  }
  return sysapi::getExternalTerminalsForBusType(deviceId, wanted);
}

void takeBusInfo(RouteSegment& candidate) {
  // An empty bus name afterwards means that the terminal lies on no bus; the callers drop such a
  // leg because it cannot reach another device.
  const BusInfo bus =
      sysapi::getTerminalBusInfo(candidate.adaptor->deviceId(), candidate.destination);
  candidate.busType = bus.busType;
  candidate.busName = bus.busName;
  candidate.busLine = bus.busLine;
}

}  // namespace

// Turns each leg into seeds on the terminals its bus line reaches. The seeds point at the legs, so
// the caller must keep the candidates alive after this call, which it does by splicing them into
// its list of used legs.
void linkCandidateHops(LevelList& levels, SegmentList& candidates, SeedLevel& next) {
  // One snapshot for every leg of the level, read in place.
  const sysapi::SnapshotLock snapshot;
  for (const std::unique_ptr<RouteSegment>& candidate : candidates) {
    const RouteSegment& leg = *candidate;
    // Every seed this leg reaches enters where the leg leaves its device.
    std::string token;
    auto hop = [&]() -> const std::string& {
      // Built at first need and reused, so a leg that reaches nothing new never pays for the text.
      if (token.empty()) {
        token = describeHop(leg.adaptor->deviceId(), leg.busType, leg.busName, leg.busLine);
      }
      return token;
    };
    sysapi::visitTerminalsAcrossBus(
        snapshot, leg.adaptor->deviceId(), leg.busType, leg.busName, leg.busLine,
        [&](const std::string& device, const std::string& terminal) {
          // Reached in fewer hops already.
          for (const std::unique_ptr<SeedLevel>& level : levels) {
            // Cost is not compared here: an earlier level wins even over a cheaper leg.
            if (findSeed(*level, device, terminal, leg.unmetConstraints)) return;
          }
          if (HopRecord* seed = findSeed(next, device, terminal, leg.unmetConstraints)) {
            // Within the new level the cheaper leg takes the seed over. With a seed of cost 5, a
            // leg of cost 3 replaces it and a second leg of cost 3 does not, so the first one
            // found wins a tie.
            if (seed->cost > leg.cost) pointSeedAt(*seed, leg, hop());
            return;
          }
          SeedGroup* group = findGroup(next, device);
          if (!group) {
            next.groups.emplace_back();
            group = &next.groups.back();
            group->deviceId = device;
          }
          group->seeds.emplace_back();
          HopRecord& seed = group->seeds.back();
          seed.deviceId = device;
          seed.terminal = terminal;
          pointSeedAt(seed, leg, hop());
        });
  }
}

// Asks the source adaptor for legs from the source terminal and moves the usable ones to out. The
// result says whether a leg was dropped for ending on no bus; the caller needs it only to choose
// the error when out stays empty.
bool CommandRunner::collectSeeds(SearchContext& search, const std::string& sourceDeviceId,
                                 const std::string& sourceTerminal, SegmentList& out) {
  const RouteAttributeSet& attributes = search.attributes;
  routingAdaptorWrapper::RoutingAdaptorWrapper& adaptor = acquireAdaptor(search, sourceDeviceId);
  AttributeList constraints;
  mergeAttributeList(constraints, attributes.constraints, true);
  mergeAttributeList(constraints, attributes.sourceConstraints, true);
  HopRecord seed;
  seed.deviceId = sourceDeviceId;
  seed.terminal = sourceTerminal;
  seed.constraints = &constraints;
  CandidateList candidates;
  searchCalculate(search, adaptor, {&seed}, legDestinations(sourceDeviceId, attributes),
                  candidates.list);

  // Each candidate leaves the list front first, moved rather than copied into
  // a fresh node; one that is not kept is destroyed right away.
  bool endedOffBus = false;
  while (!candidates.list.empty()) {
    RouteSegment& candidate = *candidates.list.front();
    // Source constraints can only be met on the source device.
    bool missesSourceConstraint = false;
    for (const TypedAttribute* constraint = attributes.sourceConstraints.first(); constraint;
         constraint = attributes.sourceConstraints.next(constraint)) {
      if (candidate.unmetConstraints.find(constraint->name)) missesSourceConstraint = true;
    }
    // Tested before the bus, so a leg dropped here does not count as ended off the bus.
    if (missesSourceConstraint) {
      candidates.list.pop_front();
      continue;
    }
    takeBusInfo(candidate);
    if (candidate.busName.empty()) {
      endedOffBus = true;
      candidates.list.pop_front();
      continue;
    }
    // The seed is a local of this function, so the pointer must not survive it. Null also marks
    // the leg as the first one when the route is walked back.
    candidate.seed = nullptr;
    out.splice(out.end(), candidates.list, candidates.list.begin());
  }
  return endedOffBus;
}

void CommandRunner::expandSeeds(SearchContext& search, const std::string& deviceId, SeedList& seeds,
                                SegmentList& out) {
  routingAdaptorWrapper::RoutingAdaptorWrapper& adaptor = acquireAdaptor(search, deviceId);
  const std::vector<std::string> destinations = legDestinations(deviceId, search.attributes);
  // Must precede the partitions, which hold the addresses of the seeds that remain.
  removeBouncingSeeds(seeds);

  std::vector<std::vector<HopRecord*>> partitions;
  for (HopRecord& seed : seeds) {
    bool placed = false;
    for (std::vector<HopRecord*>& partition : partitions) {
      // The first seed stands for its partition. Seeds A and C with equal constraints and B with
      // others give {A, C} and {B}, hence two adaptor calls.
      if (attributeListsEqual(*partition.front()->constraints, *seed.constraints)) {
        partition.push_back(&seed);
        placed = true;
        break;
      }
    }
    if (!placed) partitions.push_back({&seed});
  }

  for (const std::vector<HopRecord*>& partition : partitions) {
    CandidateList candidates;
    searchCalculate(search, adaptor, partition, destinations, candidates.list);
    while (!candidates.list.empty()) {
      RouteSegment& candidate = *candidates.list.front();
      takeBusInfo(candidate);
      if (candidate.busName.empty()) {
        candidates.list.pop_front();
      } else {
        out.splice(out.end(), candidates.list, candidates.list.begin());
      }
    }
  }
}

// Asks the destination adaptor for legs from this level's seeds to the destination terminal. Seeds
// run for this call with the destination's constraints merged into their own. Bouncing seeds are
// removed only when an earlier attempt at the destination has failed.
void CommandRunner::candidatesFromSeed(SearchContext& search,
                                       const std::string& destinationDeviceId, SeedList& seeds,
                                       const std::string& destinationTerminal, SegmentList& out,
                                       bool notFirst) {
  routingAdaptorWrapper::RoutingAdaptorWrapper& adaptor =
      acquireAdaptor(search, destinationDeviceId);
  if (notFirst) removeBouncingSeeds(seeds);

  const AttributeList& destinationConstraints = search.attributes.destinationConstraints;
  std::vector<HopRecord*> takingPart;
  // A list, because seeds point at its elements while more are added. It is declared before the
  // restorer and so destroyed after it, which means no seed is left pointing at a dead list.
  std::list<AttributeList> temporaries;
  std::vector<std::pair<HopRecord*, const AttributeList*>> ownConstraints;
  // Every seed gets its own constraints back, however the call ends.
  struct Restore {
    std::vector<std::pair<HopRecord*, const AttributeList*>>& saved;
    ~Restore() {
      for (auto& entry : saved) entry.first->constraints = entry.second;
    }
  } restore{ownConstraints};

  for (HopRecord& seed : seeds) {
    if (destinationConstraints.empty()) {
      takingPart.push_back(&seed);
      continue;
    }
    temporaries.emplace_back();
    AttributeList& merged = temporaries.back();
    mergeAttributeList(merged, *seed.constraints, true);
    // A seed whose constraints contradict the destination's sits this one out.
    if (!mergeAttributeList(merged, destinationConstraints, false)) continue;
    // Saved before the pointer is replaced. The seeds are used again after this call, when they
    // are expanded and compared with newly reached ones.
    ownConstraints.emplace_back(&seed, seed.constraints);
    seed.constraints = &merged;
    takingPart.push_back(&seed);
  }
  if (takingPart.empty()) return;
  searchCalculate(search, adaptor, takingPart, {destinationTerminal}, out);
}

void CommandRunner::multiDeviceSearch(SearchContext& search, Route& route) {
  const std::string& sourceDeviceId = route.source.deviceId;
  const std::string& destinationDeviceId = route.destination.deviceId;
  // Seeds point into these candidates; levels go first.
  CandidateList usedCandidates;
  LevelList levels;

  {
    CandidateList firstLegs;
    const bool endedOffBus =
        collectSeeds(search, sourceDeviceId, route.source.terminalName, firstLegs.list);
    if (firstLegs.list.empty()) {
      // Three cases when no first leg is usable: legs ended off the bus and the devices differ,
      // they did so with one device at both ends, or no leg was dropped for that reason.
      if (endedOffBus && sourceDeviceId != destinationDeviceId) {
        zuerr::throwError(errors::kErrorTrigLineNotFound, kUnit.at(kTrigLineNotFoundLine));
      }
      if (endedOffBus) {
        zuerr::throwError(errors::kErrorTrigLineNotFoundSingleDevRoute,
                          kUnit.at(kTrigLineNotFoundSingleDeviceLine));
      }
      zuerr::throwError(errors::kErrorRouteNotSupportedByHW, kUnit.at(kRouteNotSupportedLine));
    }
    auto next = std::make_unique<SeedLevel>();
    linkCandidateHops(levels, firstLegs.list, *next);
    // Splicing moves list nodes and leaves the legs at their addresses, so the seeds just linked
    // stay valid.
    usedCandidates.list.splice(usedCandidates.list.end(), firstLegs.list);
    levels.push_back(std::move(next));
  }

  // Changes with the failures at the destination: the first one puts its own code here, and the
  // second puts kDestinationExhausted if source and destination devices differ.
  int32_t errorToThrow = kTrigLineNotFound;
  uint32_t failures = 0;
  CandidateList lastLegs;
  SegmentList::iterator chosen;
  for (;;) {
    SeedLevel& level = *levels.back();
    // Known seeds are not added again, so a level comes out empty when its predecessor's legs
    // reached nothing new.
    if (level.groups.empty()) {
      zuerr::throwError(errorToThrow, errors::kErrorToThrowWhenNoMoreSeeds,
                        kUnit.at(kNoMoreSeedsLine));
    }
    auto destinationGroup = level.groups.begin();
    // One match is enough, since linkCandidateHops() keeps a single group per device in a level.
    while (destinationGroup != level.groups.end() &&
           destinationGroup->deviceId != destinationDeviceId) {
      ++destinationGroup;
    }
    if (destinationGroup != level.groups.end()) {
      candidatesFromSeed(search, destinationDeviceId, destinationGroup->seeds,
                         route.destination.terminalName, lastLegs.list, failures != 0);
      bool found = false;
      try {
        chosen = chooseBestCandidate(lastLegs.list);
        found = true;
      } catch (const zuerr::ExceptionBase& error) {
        if (failures < kMaximumDestinationAttempts) {
          ++failures;
          if (failures == 1) {
            errorToThrow = error.status()->code;
          } else if (sourceDeviceId != destinationDeviceId) {
            errorToThrow = kDestinationExhausted;
          }
        } else {
          // Later failures no longer change the error; they only keep the search from going on
          // through the destination device from this level.
          level.groups.erase(destinationGroup);
        }
      }
      if (found) break;
      // Cleared before the expansion, which may erase seeds these legs point at, and so that the
      // next attempt chooses among its own legs only.
      clearSegmentList(lastLegs.list);
    }

    auto next = std::make_unique<SeedLevel>();
    for (SeedGroup& group : level.groups) {
      CandidateList candidates;
      expandSeeds(search, group.deviceId, group.seeds, candidates.list);
      // The current level is already in levels, so a terminal that is a seed there is not added
      // again one level later.
      linkCandidateHops(levels, candidates.list, *next);
      usedCandidates.list.splice(usedCandidates.list.end(), candidates.list);
    }
    levels.push_back(std::move(next));
  }

  // Walk back from the last leg to the first.
  SegmentList* from = &lastLegs.list;
  SegmentList::iterator leg = chosen;
  for (;;) {
    RouteSegment& segment = **leg;
    // Each leg goes in at the front, so legs found in the order C, B, A end up as A, B, C, and the
    // route now owns them.
    route.segments.splice(route.segments.begin(), *from, leg);
    segment.deviceName = sysapi::getDisplayName(segment.adaptor->deviceId());
    // A leg starts where its seed lies; the first leg has no seed and starts at the route's own
    // source.
    segment.sourceTerminal = segment.seed ? segment.seed->terminal : route.source.terminalName;
    const RouteSegment* previous = segment.seed ? segment.seed->prevSegment : nullptr;
    // Cleared after its last use, because the seeds die with the levels when this function returns
    // while the leg lives on in the route.
    segment.seed = nullptr;
    if (!previous) break;
    from = &usedCandidates.list;
    leg = from->begin();
    while (leg != from->end() && leg->get() != previous) ++leg;
    // A seed's leg should be among the used candidates, so not finding it is reported as an
    // internal error.
    if (leg == from->end()) {
      zuerr::throwError(errors::kInternalRoutingSoftwareError, kUnit.at(kLostLegLine),
                        runner::debug(kLostLegText));
    }
  }
  // Reached only when the chain is complete, so the first and last segments exist and supply the
  // adaptors of the two ends.
  route.state = kRouteStateCalculated;
  route.source.adaptor = route.segments.front()->adaptor;
  route.destination.adaptor = route.segments.back()->adaptor;
}

}  // namespace zusarn
