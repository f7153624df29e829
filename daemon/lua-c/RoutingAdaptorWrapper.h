// The daemon's object for one routing-adaptor library bound to one device,
// and the functions a client session uses to acquire, release and reset the
// devices of its routes.
//
// Lock order: daemon/lockOrder.h (the adaptor registry's and the wrappers'
// mutexes).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DemotionListener.h"
#include "ReservationRegistry.h"
#include "SarnUtils.h"
#include "quarks/synchronization.h"
#include "status/status.h"

namespace zusarn {
namespace routingAdaptorWrapper {

// One slot per entry point, in the order of ZUSARN_RA_FOR_EACH_ENTRY_POINT.
struct EntryPoints {
#define ZUSARN_RA_ENTRY_POINT_SLOT(name, set) zusarn_ra_##name##_fn name;
  ZUSARN_RA_FOR_EACH_ENTRY_POINT(ZUSARN_RA_ENTRY_POINT_SLOT)
#undef ZUSARN_RA_ENTRY_POINT_SLOT
};

// The library's file name without directories, without a leading "lib" (when
// the file name is longer than two characters) and without everything from
// its first ".".
std::string adaptorNameFromPath(const std::string& libraryPath);

// "/" + library path + "(" + device name + ")".
std::string composeDeviceId(const std::string& libraryPath, const std::string& deviceName);

// The allocator adaptors get for their reply texts: realloc, and free for size 0.
void* adaptorAllocator(void* pointer, size_t size);

// The entry point's function in the library, or a thrown -52005 when the
// symbol does not fit 255 characters (before the library is touched) or is
// missing.
void* resolveSymbol(void* libraryHandle, const std::string& adaptorName, const char* entryPoint);

// A reply text that an adaptor handed over through adaptorAllocator; freed
// with the system's free on every path, also when the call failed.
struct AdaptorReply {
  char* text = nullptr;
  AdaptorReply() = default;
  AdaptorReply(const AdaptorReply&) = delete;
  AdaptorReply& operator=(const AdaptorReply&) = delete;
  ~AdaptorReply() { std::free(text); }
};

// Marks the calling thread as inside a call into an adaptor for as long as
// it lives. A demotion that arrives on such a thread (an adaptor demoting
// from inside an entry point) may hold a session's lock, so it does not wait
// for other sessions' locks. Every call into an adaptor opens one.
class AdaptorCall {
 public:
  AdaptorCall();
  ~AdaptorCall();
  AdaptorCall(const AdaptorCall&) = delete;
  AdaptorCall& operator=(const AdaptorCall&) = delete;
  static bool active();
};

// A version as the daemon compares it everywhere except in the binding.
inline bool isVersion2OrLater(int32_t apiVersion) { return static_cast<uint32_t>(apiVersion) >= 2; }

class RoutingAdaptorWrapper : public std::enable_shared_from_this<RoutingAdaptorWrapper> {
 public:
  // Loads and binds the library and opens the adaptor session; every failure
  // is thrown and leaves nothing behind.
  static std::shared_ptr<RoutingAdaptorWrapper> create(const std::string& libraryPath,
                                                       const std::string& deviceName);

  RoutingAdaptorWrapper(const RoutingAdaptorWrapper&) = delete;
  RoutingAdaptorWrapper& operator=(const RoutingAdaptorWrapper&) = delete;
  ~RoutingAdaptorWrapper();

  const std::string& adaptorName() const { return adaptorName_; }
  const std::string& deviceName() const { return deviceName_; }
  const std::string& deviceId() const { return deviceId_; }
  uint64_t session() const { return session_; }
  int32_t apiVersion() const { return apiVersion_; }

  bool isRemoved() const { return removalCount_.load() != 0; }
  // True for the first marking only.
  bool markRemoved();

  // Calls getAPIVersion again.
  int32_t queryAPIVersion() const;

  // The constraint names the adaptor evaluates itself.
  std::set<std::string> getHandledConstraints();
  // One calculation: the three texts go to the adaptor as they are and reply
  // receives its possibilities text, null when it gave none. Returns the
  // adaptor's result; a failure is thrown with its code and payload.
  int32_t calculateRoute(const char* seeds, const char* destinations, const char* resources,
                         AdaptorReply& reply);
  // The same with a copy of the reply ("[]" for none) in *possibilities,
  // which a failure leaves as it was.
  int32_t calculateRoute(const std::string& seeds, const std::string& destinations,
                         const std::string& resources, std::string* possibilities);
  // Hands every ticket of a possibilities reply back to the adaptor.
  void destroyReplyRoutes(const char* possibilities);
  // Records the reservation for conflict reports before asking the adaptor;
  // a refusal is thrown with the adaptor's code and the reserve-debug object.
  void reserveRoute(uint32_t ticket, const std::string& sourceDevice,
                    const std::string& sourceTerminal, const std::string& destinationDevice,
                    const std::string& destinationTerminal, const std::string& ownerName);
  void programRoute(uint32_t ticket);
  void unprogramRoute(uint32_t ticket);
  void unreserveRoute(uint32_t ticket);
  void beginExceptionalRouteDestruction(uint32_t ticket);
  void destroyRoute(uint32_t ticket);
  std::vector<std::string> getRouteTerminalPath(uint32_t ticket);

  // Refused (-89130) while a reset is open or after removal.
  void addListener(DemotionListener* listener);
  // Removes every entry of the listener.
  void removeListener(DemotionListener* listener);
  size_t listenerCount();

  // Raises the reset count and tells every listener. When a listener fails,
  // the others are still told, the count is taken back and the first failure
  // is thrown, so that no reset stays open with nobody to complete it.
  void beginReset();
  // Tells every listener; the first failure is thrown after all were told.
  void notifyListeners();
  // -89110 when no reset is open.
  void completeReset();
  int32_t resetCount();

  RouteRef routeRef(uint32_t ticket) const;

 private:
  // The terminal walks are the only callers of the iterator entry points
  // outside the wrapper; the binding's tests look at the table.
  friend class TerminalCursor;
  friend struct EntryPointsPeer;

  RoutingAdaptorWrapper(const std::string& libraryPath, const std::string& deviceName);
  void bindEntryPoints();
  void createSession();
  std::vector<std::shared_ptr<DemotionListener>> copyListeners();
  void tellListeners(const std::vector<std::shared_ptr<DemotionListener>>& listeners);

  std::string adaptorName_;
  std::string deviceName_;
  std::string deviceId_;
  uint64_t session_ = 0;
  int32_t apiVersion_ = 0;
  EntryPoints entryPoints_;
  void* library_ = nullptr;
  std::shared_ptr<zusarn_DemotionContext> demotionContext_;
  std::atomic<uint32_t> removalCount_{0};
  nZUORSAS100::tStatus mutexSetUp_ = nZUORSAS100::makePlatformStatus();
  zuorsa::Mutex mutex_{&mutexSetUp_};
  int32_t resetCount_ = 0;
  std::vector<std::pair<DemotionListener*, std::shared_ptr<DemotionListener>>> listeners_;
};

using WrapperPtr = std::shared_ptr<RoutingAdaptorWrapper>;
// A session's adaptors by device id.
using AdaptorMap = std::map<std::string, WrapperPtr>;

// A client session's routes as the adaptor layer needs them when it lets a
// device go. Implemented by the session's route database.
class SessionRoutes {
 public:
  virtual ~SessionRoutes() = default;
  virtual AdaptorMap& adaptors() = 0;
  // The session's tickets, ascending.
  virtual std::vector<uint32_t> routeTickets() = 0;
  // Whether one of the route's segments belongs to an adaptor of this device
  // id; false for a ticket the session no longer holds.
  virtual bool routeUsesDevice(uint32_t ticket, const std::string& deviceId) = 0;
  // The string value of the route's optional modifier "zusarn_routeGroupID",
  // empty when there is none, it is not a string, or the route is gone.
  virtual std::string routeGroupId(uint32_t ticket) = 0;
  // Takes one route down phase by phase as for a device that went away.
  virtual void teardownRouteExceptionally(uint32_t ticket) = 0;
  // Takes the routes down together, phase by phase.
  virtual void teardownRoutes(const std::vector<uint32_t>& tickets) = 0;
  // Removes the route from the session and deletes it with its segments.
  virtual void removeRoute(uint32_t ticket) = 0;
};

// The session's wrapper for the device, acquired and listened to on first use.
WrapperPtr acquireAdaptorForDevice(AdaptorMap& adaptors, DemotionListener* listener,
                                   const std::string& deviceId);
// Tears down the session's routes through the device (with their route
// groups), stops listening and lets the wrapper go.
void releaseAdaptorEntry(DemotionListener* listener, SessionRoutes& routes,
                         const std::string& deviceId);
void releaseAllAdaptors(DemotionListener* listener, SessionRoutes& routes);
void releaseAdaptorForDevice(DemotionListener* listener, SessionRoutes& routes,
                             const std::string& deviceId);
void initiateDeviceReset(const std::string& deviceId);
void completeDeviceReset(const std::string& deviceId);

// The refused-reservation status: the adaptor's code, "error_constant"
// "raStatus.code", the location and "zusarn_internal_reserve_debug" with the
// adaptor name, its conflicts (or []) and its payload with "code" added.
void mergeReserveFailure(const std::string& adaptorName, const char* conflicts,
                         zuerr::Status* adaptorStatus, zuerr::Status* out);
// Appends "code" with the status's code when the payload has none.
void ensureCodeField(zuerr::Status* status);

// Reply readers: every string element of a JSON array, as the characters
// between its quotes. Non-strings are skipped; a text that is not an array
// gives nothing.
std::vector<std::string> readStringArray(const char* reply);

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
