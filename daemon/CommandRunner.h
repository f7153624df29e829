// The daemon's object for one client session: its route database, the device
// resets it initiated, and every operation the session's handler forwards.
//
// Lock order: lockOrder.h (the runner mutex).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "APIv1_types.h"
#include "RouteTypes.h"
#include "RoutingAdaptorWrapper.h"
#include "routeDatabase.h"
#include "status/status.h"

namespace zusarn {

class DemotionHandler;

// A failed runner operation as the RPC processor sends it: the status's code
// and its payload text.
class CommandException : public virtual ThriftStatus {
 public:
  explicit CommandException(const zuerr::Status& status) noexcept;
  CommandException(int32_t code, const zuerr::SourceLocation& where) noexcept;
  CommandException(const CommandException& other) = default;
  ~CommandException() noexcept override = default;
  const char* what() const noexcept override;
};

// The RPC boundary's one conversion, called inside a catch block: the
// exception being handled leaves as the CommandException the client reads.
// A ThriftStatus is one already and leaves unchanged; a zuerr exception keeps
// its code and payload and std::bad_alloc becomes -52000 at allocationSite,
// both through the shared catch ladder; anything else becomes -52003 at
// unexpectedSite with the location only. A null site lets its exceptions
// pass on as they are.
[[noreturn]] void rethrowAsCommandException(const zuerr::SourceLocation* allocationSite,
                                            const zuerr::SourceLocation* unexpectedSite);

// The runner mutex: recursive with priority inheritance like every session
// lock, and able to refuse a caller when another thread holds it, which the
// adaptor layer needs to break demotion cycles between sessions. It knows
// whether the calling thread holds it, so that a demotion raised inside one
// of the session's own calls does not re-enter the session.
class RunnerMutex {
 public:
  RunnerMutex();
  ~RunnerMutex();
  RunnerMutex(const RunnerMutex&) = delete;
  RunnerMutex& operator=(const RunnerMutex&) = delete;
  void lock();
  void unlock();
  bool try_lock();
  bool heldByCallingThread() const;
  // How many holds the calling thread has; only while it holds the mutex.
  int depth() const { return depth_; }

 private:
  void taken();

  pthread_mutex_t mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
};

// One segment of a route as getRouteInfo reports it.
struct RouteSegmentInfo {
  std::string device;
  std::vector<std::string> terminals;
};

class CommandRunner {
 public:
  static std::shared_ptr<CommandRunner> create();
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  void init(DemotionHandler* handler, bool immediate);
  bool isImmediate() const { return immediate_; }

  // APIv1 operations; every failure is a CommandException.
  void version(const std::string& versionString);
  // Takes the attribute set over on success; on failure it stays with the
  // caller.
  uint32_t calculateRoute(const std::string& sourceUri, const std::string& destinationUri,
                          std::unique_ptr<RouteAttributeSet>& attributes);
  void reserveRoute(int32_t ticket);
  void programRoute(int32_t ticket);
  void unprogramRoute(int32_t ticket);
  void unreserveRoute(int32_t ticket);
  void destroyRoute(int32_t ticket);
  void destroyImmediateRoute(const std::string& sourceUri, const std::string& destinationUri);
  void destroyAllImmediateRoutes();
  void destroyImmediateRoutesFromSource(const std::string& sourceUri);
  void destroyImmediateRoutesToDest(const std::string& destinationUri);
  std::vector<RouteSegmentInfo> getRouteInfo(int32_t ticket);
  std::vector<std::string> getRoutableDevices();
  std::vector<std::map<std::string, Attribute>> getTerminalNamesAndAttributesForDevice(
      const std::string& deviceName, const std::vector<std::string>& attributeNames);
  void resetTerminal(const std::string& terminalUri, const std::string& typeOfReset);
  uint32_t calculateResetTerminal(const std::string& terminalUri, const std::string& typeOfReset);
  void initiateDeviceReset(const std::string& deviceName);
  void completeDeviceReset(const std::string& deviceName);
  bool validateTerminalURI(const std::string& uri);
  bool areTerminalURIsEqual(const std::string& uri1, const std::string& uri2);

  // Session operations.
  void releaseAllRoutes();
  // Drops the session's routes through the device. Called on a thread that
  // is inside one of the session's own operations (a demotion the adaptor
  // raised there), it only notes the device: the outermost operation drops
  // its routes before it lets go of the runner mutex.
  void dropDeviceRoutes(const std::string& deviceId);
  // As dropDeviceRoutes, but false without doing anything while another
  // thread holds the runner mutex.
  bool tryDropDeviceRoutes(const std::string& deviceId);
  void reserveById(uint32_t ticket);
  void programById(uint32_t ticket);
  void unreserveById(uint32_t ticket);
  void destroyById(uint32_t ticket);
  void reserveAndProgramById(uint32_t ticket);

  // Tests look at the session's state through these; null after
  // releaseAllRoutes.
  RouteDatabase* database() { return routeDatabase_.get(); }
  // The session's tickets, ascending, read under the runner mutex.
  std::vector<uint32_t> routeTickets();
  std::set<std::string> resetsInitiated();

 private:
  struct SearchContext;
  class Lock;
  CommandRunner() = default;

  // Demotions that reached the session on a thread inside one of its
  // operations, kept until nothing but the outermost operation is on the
  // stack: tearing a route down under a call that is halfway through it
  // would free what the call still uses.
  bool deferDrop(const std::string& deviceId);
  void dropNow(const std::string& deviceId);
  void drainPendingDrops() noexcept;
  bool dropPending(const std::string& deviceId) const;
  // -89130 when a demotion took the route away during the call, or (in an
  // operation nested in another) is about to.
  void requireRouteKept(uint32_t ticket);

  RouteDatabase& liveDatabase();
  routingAdaptorWrapper::RoutingAdaptorWrapper& acquireAdaptor(SearchContext& search,
                                                               const std::string& deviceId);
  void checkSearchAdaptors(SearchContext& search);
  void searchCalculate(SearchContext& search, routingAdaptorWrapper::RoutingAdaptorWrapper& adaptor,
                       const std::vector<HopRecord*>& seeds,
                       const std::vector<std::string>& destinations, SegmentList& out);

  // Route calculation.
  uint32_t calculateCore(const std::string& sourceUri, const std::string& destinationUri,
                         std::unique_ptr<RouteAttributeSet>& attributes);
  bool trySingleDeviceRoute(SearchContext& search, Route& route);
  static SegmentList::iterator chooseBestCandidate(SegmentList& candidates);
  void resolveBusLines(SearchContext& search, const std::string& destinationDeviceId,
                       const std::string& destinationTerminal, Route& route);
  static void destroyPendingRoute(std::unique_ptr<Route> route);

  // Multi-device search.
  void multiDeviceSearch(SearchContext& search, Route& route);
  bool collectSeeds(SearchContext& search, const std::string& sourceDeviceId,
                    const std::string& sourceTerminal, SegmentList& out);
  void expandSeeds(SearchContext& search, const std::string& deviceId, std::list<HopRecord>& seeds,
                   SegmentList& out);
  void candidatesFromSeed(SearchContext& search, const std::string& destinationDeviceId,
                          std::list<HopRecord>& seeds, const std::string& destinationTerminal,
                          SegmentList& out, bool notFirst);

  void teardownByTickets(const std::vector<uint32_t>& tickets);

  DemotionHandler* demotionHandler_ = nullptr;
  bool immediate_ = false;
  RunnerMutex mutex_;
  std::unique_ptr<RouteDatabase> routeDatabase_;
  std::set<std::string> devicesBeingReset_;
  std::vector<std::string> pendingDrops_;
};

// Attribute-list operations the searches share.
// Merges source into target in name order; a conflict throws (-89110) when
// failOnConflict, else stops and returns false.
bool mergeAttributeList(AttributeList& target, const AttributeList& source, bool failOnConflict);
bool attributeListsEqual(const AttributeList& a, const AttributeList& b);
// device id + "/" + bus type + "(" + bus name + ")/" + bus line.
std::string describeHop(const std::string& deviceId, const std::string& busType,
                        const std::string& busName, uint32_t busLine);

}  // namespace zusarn
