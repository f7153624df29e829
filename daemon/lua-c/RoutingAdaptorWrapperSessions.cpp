// A client session's hold on the wrappers of its devices: acquired and
// listened to on first use, released with every route through the device and
// the route groups those routes belong to.
#include <map>
#include <string>
#include <vector>

#include "AdaptorRegistry.h"
#include "DeviceDirectory.h"
#include "RoutingAdaptorWrapper.h"

namespace zusarn {
namespace routingAdaptorWrapper {

WrapperPtr acquireAdaptorForDevice(AdaptorMap& adaptors, DemotionListener* listener,
                                   const std::string& deviceId) {
  auto found = adaptors.find(deviceId);
  if (found != adaptors.end()) return found->second;
  sysapi::AdaptorLocation location = sysapi::deviceDirectory()->getAdaptorLocation(deviceId);
  WrapperPtr wrapper = sysapi::getAdaptor(location.libraryPath, location.deviceName);
  // Listed first: a session that kept a wrapper it is not listed with would
  // never hear that the device went away.
  wrapper->addListener(listener);
  try {
    adaptors.emplace(deviceId, wrapper);
  } catch (...) {
    wrapper->removeListener(listener);
    throw;
  }
  return wrapper;
}

void releaseAdaptorEntry(DemotionListener* listener, SessionRoutes& routes,
                         const std::string& deviceId) {
  AdaptorMap& adaptors = routes.adaptors();
  auto entry = adaptors.find(deviceId);
  if (entry == adaptors.end()) return;
  // Every version can hold routes, so the walk never depends on it: no
  // segment may outlive its wrapper.
  //
  // One pass over the tickets as they stood at the start. Routes only leave
  // meanwhile (a group takes its members along, and a teardown may demote a
  // device of this session on this thread), and a route that did not use the
  // device still does not, so the pass sees what a walk restarted after
  // every teardown would see, at a cost linear in the session's routes.
  const std::vector<uint32_t> tickets = routes.routeTickets();
  std::map<std::string, std::vector<uint32_t>> groups;
  bool groupsRead = false;
  for (const uint32_t ticket : tickets) {
    if (!routes.routeUsesDevice(ticket, deviceId)) continue;
    const std::string group = routes.routeGroupId(ticket);
    if (group.empty()) {
      routes.teardownRouteExceptionally(ticket);
      routes.removeRoute(ticket);
      continue;
    }
    if (!groupsRead) {
      for (const uint32_t candidate : tickets) {
        std::string candidateGroup = routes.routeGroupId(candidate);
        if (!candidateGroup.empty()) groups[std::move(candidateGroup)].push_back(candidate);
      }
      groupsRead = true;
    }
    std::vector<uint32_t> members;
    auto found = groups.find(group);
    if (found != groups.end()) {
      for (const uint32_t member : found->second) {
        if (routes.routeGroupId(member) == group) members.push_back(member);
      }
      groups.erase(found);
    }
    if (members.empty()) members.push_back(ticket);
    routes.teardownRoutes(members);
    for (const uint32_t member : members) routes.removeRoute(member);
  }
  entry = adaptors.find(deviceId);
  if (entry == adaptors.end()) return;
  WrapperPtr wrapper = std::move(entry->second);
  adaptors.erase(entry);
  wrapper->removeListener(listener);
}

void releaseAllAdaptors(DemotionListener* listener, SessionRoutes& routes) {
  AdaptorMap& adaptors = routes.adaptors();
  while (!adaptors.empty()) releaseAdaptorEntry(listener, routes, adaptors.begin()->first);
}

void releaseAdaptorForDevice(DemotionListener* listener, SessionRoutes& routes,
                             const std::string& deviceId) {
  releaseAdaptorEntry(listener, routes, deviceId);
}

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
