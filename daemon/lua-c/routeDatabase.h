// The routes of one client session, by ticket, and the routing adaptors they
// use, by device id. No lock of its own: every use runs under the owning
// session's runner mutex; only the ticket counter is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RouteTypes.h"
#include "RoutingAdaptorWrapper.h"
#include "tree/intrusiveRbTree.h"
#include "utils.h"

namespace zusarn {

class RouteDatabase : public routingAdaptorWrapper::SessionRoutes {
 public:
  RouteDatabase() = default;
  RouteDatabase(const RouteDatabase&) = delete;
  RouteDatabase& operator=(const RouteDatabase&) = delete;
  // Tears down and deletes the remaining routes before it lets the adaptors
  // go, so no segment outlives the wrapper it calls. A session calls
  // releaseAll first, which also stops it listening to the adaptors.
  ~RouteDatabase() override;

  // Stores the route under a new ticket and returns it. Tickets count from 1;
  // when the counter wraps it skips 0 and every ticket still in use.
  uint32_t addRoute(std::unique_ptr<Route> route);
  // -89110 "zusarn::kErrorInvalidTicket" for a ticket the session does not hold.
  Route* getRoute(uint32_t ticket);
  bool hasRoute(uint32_t ticket) const { return findRoute(ticket) != nullptr; }
  Route* setRouteState(uint32_t ticket, int32_t state);
  // Deletes the route with its segments, taking it down first when it is
  // still reserved or programmed; an unknown ticket does nothing.
  void removeRoute(uint32_t ticket) override;

  // Tickets of the immediate-lifetime routes, ascending, appended to out.
  void getImmediateTickets(std::vector<uint32_t>& out);
  // Immediate routes by terminal: a URI is resolved to its device id and the
  // terminal's canonical name, so any spelling of a terminal finds its
  // routes. A URI that names no terminal throws before anything is appended.
  void findImmediateRoutesFromSource(TerminalDirectory& directory, const std::string& sourceUri,
                                     std::vector<uint32_t>& out);
  void findImmediateRoutesToDest(TerminalDirectory& directory, const std::string& destinationUri,
                                 std::vector<uint32_t>& out);
  void findImmediateRoutes(TerminalDirectory& directory, const std::string& sourceUri,
                           const std::string& destinationUri, std::vector<uint32_t>& out);

  // Tears down and deletes every route, lowest ticket first.
  void destroyAllRoutes();
  // The session's end: every adaptor is released (which tears down the routes
  // through its device and stops the listener hearing from it), then the
  // remaining routes go, then the adaptor map is emptied.
  void releaseAll(DemotionListener* listener);

  // The state machine (routeState). Each checks the state it needs (-89110
  // "zusarn::kErrorInvalidState", nothing called) and calls the segments'
  // adaptors; a failed reservation or programming is rolled back, whatever
  // was thrown, and the route keeps its state.
  void reserveRoute(Route& route);
  void programRoute(Route& route);
  void unprogramRoute(Route& route);
  void unreserveRoute(Route& route);
  void destroyCalculatedRoute(Route& route);
  void beginExceptionalRouteDestruction(Route& route);
  // From any state down to 0.
  void teardownRoute(Route& route);
  // As teardownRoute, warning the adaptors first when the route is programmed.
  void teardownRouteExceptionally(Route& route);
  // Phase by phase: every adaptor sees all exceptional destructions, then
  // all unprograms, then all unreserves, then all destroys.
  void teardownRoutes(const std::vector<Route*>& routes);

  // What the adaptor layer uses when it lets a device go.
  routingAdaptorWrapper::AdaptorMap& adaptors() override { return adaptors_; }
  std::vector<uint32_t> routeTickets() override;
  bool routeUsesDevice(uint32_t ticket, const std::string& deviceId) override;
  std::string routeGroupId(uint32_t ticket) override;
  void teardownRouteExceptionally(uint32_t ticket) override;
  void teardownRoutes(const std::vector<uint32_t>& tickets) override;

  // Where the ticket counter stands; lets tests reach the wrap.
  void setNextTicket(uint32_t ticket) { nextTicket_.store(ticket); }

 private:
  Route* findRoute(uint32_t ticket) const;
  Route* firstRoute() const;
  Route* nextRoute(const Route* route) const;
  enum class Match { source, destination, both };
  void findImmediate(TerminalDirectory& directory, Match match, const std::string& sourceUri,
                     const std::string& destinationUri, std::vector<uint32_t>& out);
  void deleteRoute(Route* route);

  routingAdaptorWrapper::AdaptorMap adaptors_;
  std::atomic<uint32_t> nextTicket_{1};
  IntrusiveRbTree routes_;
};

}  // namespace zusarn
