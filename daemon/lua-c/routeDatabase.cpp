/*
 * Owns the live routes in a red-black tree ordered by ticket, from addRoute until deleteRoute.
 * Lookups descend the tree, and listings and searches walk it in ticket order. Removing a route
 * first takes it back from its adaptors according to its state, then unlinks and frees it. For
 * that reason routes are destroyed before the adaptors are cleared. The ticket counter is atomic,
 * but these functions take no lock around the tree, so callers must keep changes and walks apart.
 */
#include "routeDatabase.h"

#include "status/throwError.h"

namespace zusarn {

namespace {

constexpr zuerr::Unit kUnit{"routeDatabase", ZU_COMPONENT};
// Each goes into the error its function throws, so the same invalid-ticket error still tells
// getRoute from setRouteState.
constexpr int kGetRouteLine = 27;
constexpr int kSetRouteStateLine = 128;

// The tree's order, which findRoute's descent depends on. A route's ticket must therefore not
// change while it is in the tree.
bool byTicket(const IntrusiveRbNode* a, const IntrusiveRbNode* b, void*) {
  return static_cast<const Route*>(a)->ticket < static_cast<const Route*>(b)->ticket;
}

// A route without attributes does not count as immediate.
bool isImmediate(const Route& route) {
  return route.attributes && route.attributes->lifetime == kLifetimeImmediate;
}

struct ResolvedTerminal {
  std::string deviceId;
  std::string canonicalName;
};

// Reduces a terminal URI to device id and canonical name, so that different spellings of one
// terminal compare equal to a stored endpoint.
ResolvedTerminal resolve(TerminalDirectory& directory, const std::string& uri) {
  ResolvedTerminal resolved;
  std::string terminal;
  resolveTerminalUri(directory, uri, nullptr, &terminal, &resolved.deviceId, kInvalidTerminal);
  resolved.canonicalName = directory.getCanonicalTerminalName(resolved.deviceId, terminal);
  return resolved;
}

bool endpointMatches(const RouteEndpoint& endpoint, const ResolvedTerminal& terminal) {
  return endpoint.deviceId == terminal.deviceId && endpoint.canonicalName == terminal.canonicalName;
}

}  // namespace

RouteDatabase::~RouteDatabase() {
  // Taking routes back still needs the adaptors their segments point to, so the adaptors go last.
  destroyAllRoutes();
  adaptors_.clear();
}

// Gives null for an unknown ticket or an empty tree, and leaves it to the caller whether that is
// an error.
Route* RouteDatabase::findRoute(uint32_t ticket) const {
  IntrusiveRbNode* node = routes_.root;
  while (node) {
    Route* route = static_cast<Route*>(node);
    if (route->ticket == ticket) return route;
    // Equality has returned already, so this picks the larger side or the smaller one: looking for
    // 5 at a node with 3 goes to child 1.
    node = node->child[route->ticket < ticket ? 1 : 0];
  }
  return nullptr;
}

Route* RouteDatabase::firstRoute() const { return static_cast<Route*>(routes_.step(nullptr, 1)); }

// Steps from the given node, so the route must still be in the tree; after a deletion the walk
// cannot continue from it.
Route* RouteDatabase::nextRoute(const Route* route) const {
  return static_cast<Route*>(routes_.step(route, 1));
}

uint32_t RouteDatabase::addRoute(std::unique_ptr<Route> route) {
  uint32_t ticket;
  // Only after 2^32 routes can the counter meet 0 or a route still alive.
  do {
    ticket = nextTicket_.fetch_add(1);
  } while (ticket == 0 || findRoute(ticket) != nullptr);
  // Has to precede the insert, which sorts by this value.
  route->ticket = ticket;
  // Ownership passes from the unique_ptr to the tree here; deleteRoute is what frees the route.
  routes_.insert(route.release(), byTicket, nullptr);
  return ticket;
}

Route* RouteDatabase::getRoute(uint32_t ticket) {
  Route* route = findRoute(ticket);
  if (!route) zuerr::throwError(zuerr::errors::kErrorInvalidTicket, kUnit.at(kGetRouteLine));
  return route;
}

// Records the state without calling an adaptor. The value matters later, because deleteRoute
// decides from it what has to be taken back.
Route* RouteDatabase::setRouteState(uint32_t ticket, int32_t state) {
  Route* route = findRoute(ticket);
  if (!route) zuerr::throwError(zuerr::errors::kErrorInvalidTicket, kUnit.at(kSetRouteStateLine));
  route->state = state;
  return route;
}

void RouteDatabase::deleteRoute(Route* route) {
  // A reserved or programmed route that were only destroyed would stay
  // reserved or programmed in its adaptors with nobody to take it back.
  if (route->state == kRouteStateProgrammed) unprogramRoute(*route);
  // Not an else branch: the state is read again, so a route that unprogramRoute leaves reserved is
  // unreserved as well.
  if (route->state == kRouteStateReserved) unreserveRoute(*route);
  // The tree node is part of the route, so it must be unlinked before the memory is freed.
  routes_.erase(route);
  delete route;
}

// An unknown ticket is ignored here, unlike in getRoute, so removing a route twice does no harm.
void RouteDatabase::removeRoute(uint32_t ticket) {
  if (Route* route = findRoute(ticket)) deleteRoute(route);
}

void RouteDatabase::getImmediateTickets(std::vector<uint32_t>& out) {
  for (Route* route = firstRoute(); route; route = nextRoute(route)) {
    if (isImmediate(*route)) out.push_back(route->ticket);
  }
}

// Resolves just the ends that match asks for, so the empty string passed for the other end never
// reaches the directory. With Match::source, for example, the destination is neither resolved nor
// compared. Matching tickets are added behind whatever out already holds, in ticket order.
void RouteDatabase::findImmediate(TerminalDirectory& directory, Match match,
                                  const std::string& sourceUri, const std::string& destinationUri,
                                  std::vector<uint32_t>& out) {
  ResolvedTerminal source;
  ResolvedTerminal destination;
  if (match != Match::destination) source = resolve(directory, sourceUri);
  if (match != Match::source) destination = resolve(directory, destinationUri);
  std::vector<uint32_t> found;
  for (Route* route = firstRoute(); route; route = nextRoute(route)) {
    if (!isImmediate(*route)) continue;
    if (match != Match::destination && !endpointMatches(route->source, source)) continue;
    if (match != Match::source && !endpointMatches(route->destination, destination)) continue;
    found.push_back(route->ticket);
  }
  out.insert(out.end(), found.begin(), found.end());
}

void RouteDatabase::findImmediateRoutesFromSource(TerminalDirectory& directory,
                                                  const std::string& sourceUri,
                                                  std::vector<uint32_t>& out) {
  findImmediate(directory, Match::source, sourceUri, std::string(), out);
}

void RouteDatabase::findImmediateRoutesToDest(TerminalDirectory& directory,
                                              const std::string& destinationUri,
                                              std::vector<uint32_t>& out) {
  findImmediate(directory, Match::destination, std::string(), destinationUri, out);
}

void RouteDatabase::findImmediateRoutes(TerminalDirectory& directory, const std::string& sourceUri,
                                        const std::string& destinationUri,
                                        std::vector<uint32_t>& out) {
  findImmediate(directory, Match::both, sourceUri, destinationUri, out);
}

void RouteDatabase::destroyAllRoutes() {
  while (Route* route = firstRoute()) deleteRoute(route);
}

// The adaptors are released first, with the listener and this database at hand. Routes still
// present after that are deleted one by one, and the adaptor table is emptied at the end.
void RouteDatabase::releaseAll(DemotionListener* listener) {
  routingAdaptorWrapper::releaseAllAdaptors(listener, *this);
  destroyAllRoutes();
  adaptors_.clear();
}

// Returns a copy in ascending order, so the caller can remove routes while going through it.
std::vector<uint32_t> RouteDatabase::routeTickets() {
  std::vector<uint32_t> tickets;
  for (Route* route = firstRoute(); route; route = nextRoute(route))
    tickets.push_back(route->ticket);
  return tickets;
}

bool RouteDatabase::routeUsesDevice(uint32_t ticket, const std::string& deviceId) {
  Route* route = findRoute(ticket);
  if (!route) return false;
  for (const std::unique_ptr<RouteSegment>& segment : route->segments) {
    // One matching segment is enough; segments without an adaptor are passed over.
    if (segment->adaptor && segment->adaptor->deviceId() == deviceId) return true;
  }
  return false;
}

// An unknown ticket, missing attributes, a missing group and a group that is not a string all give
// the same empty result.
std::string RouteDatabase::routeGroupId(uint32_t ticket) {
  Route* route = findRoute(ticket);
  if (!route || !route->attributes) return std::string();
  const TypedAttribute* group = route->attributes->optionalModifiers.find(kRouteGroupId);
  if (!group || group->type != kAttributeString) return std::string();
  return group->stringValue;
}

void RouteDatabase::teardownRouteExceptionally(uint32_t ticket) {
  if (Route* route = findRoute(ticket)) teardownRouteExceptionally(*route);
}

// Turns the tickets into routes before any teardown starts and hands them over as one list in the
// given order. Tickets with no live route are skipped.
void RouteDatabase::teardownRoutes(const std::vector<uint32_t>& tickets) {
  std::vector<Route*> routes;
  routes.reserve(tickets.size());
  for (uint32_t ticket : tickets) {
    if (Route* route = findRoute(ticket)) routes.push_back(route);
  }
  teardownRoutes(routes);
}

}  // namespace zusarn
