// Fixtures shared by the adaptor host's tests: where the test adaptors are,
// their controls, and stand-ins for the layers above (a session that
// listens, its routes, the device directory).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AdaptorRegistry.h"
#include "DemotionContext.h"
#include "DeviceDirectory.h"
#include "RoutingAdaptorWrapper.h"
#include "status/tests/statusChecks.h"
#include "testAdaptorControl.h"

namespace adaptorhost_testing {

using zusarn::routingAdaptorWrapper::WrapperPtr;

// The built library of a test adaptor, e.g. "testra_v2".
std::string adaptorPath(const std::string& name);
// The adaptor's control block, its counters set back to zero and its knobs
// cleared. The library stays loaded for the rest of the test program.
testadaptor::Control* control(const std::string& name);

// The code and payload of a zuerr::ExceptionBase thrown by body.
struct Thrown {
  bool thrown = false;
  int32_t code = 0;
  std::string payload;
};
Thrown capture(const std::function<void()>& body);

// A client session as the adaptor layer sees it: a recursive lock standing
// for its runner mutex, and a record of what it was told.
class FakeSession : public zusarn::DemotionListener {
 public:
  void onDeviceDemoted(const std::string& deviceId) override;
  bool tryDeviceDemoted(const std::string& deviceId) override;

  std::vector<std::string> demoted();
  int deferredCount() const { return deferred_.load(); }

  std::recursive_mutex runner;
  // Runs under the runner lock for each notification; may throw.
  std::function<void(const std::string&)> onDemoted;

 private:
  void handle(const std::string& deviceId);
  std::mutex recordMutex_;
  std::vector<std::string> demoted_;
  std::atomic<int> deferred_{0};
};

// A session's routes: each route names the device ids of its segments and
// an optional group id; teardowns are recorded in order.
class FakeRoutes : public zusarn::routingAdaptorWrapper::SessionRoutes {
 public:
  struct Route {
    std::set<std::string> devices;
    std::string group;
  };

  zusarn::routingAdaptorWrapper::AdaptorMap& adaptors() override { return adaptors_; }
  std::vector<uint32_t> routeTickets() override;
  bool routeUsesDevice(uint32_t ticket, const std::string& deviceId) override;
  std::string routeGroupId(uint32_t ticket) override;
  void teardownRouteExceptionally(uint32_t ticket) override;
  void teardownRoutes(const std::vector<uint32_t>& tickets) override;
  void removeRoute(uint32_t ticket) override;

  std::map<uint32_t, Route> routes;
  // "single:<ticket>" or "group:<t1>,<t2>,..." per teardown, in order.
  std::vector<std::string> teardowns;
  // How often the whole ticket list was read.
  int ticketReads = 0;

 private:
  zusarn::routingAdaptorWrapper::AdaptorMap adaptors_;
};

// Device ids of the form composeDeviceId(path, name); refreshDevice
// registers a fresh wrapper as device discovery does.
class FakeDirectory : public zusarn::sysapi::DeviceDirectory {
 public:
  std::string add(const std::string& adaptor, const std::string& deviceName);
  zusarn::sysapi::AdaptorLocation getAdaptorLocation(const std::string& deviceId) override;
  void refreshDevice(const std::string& deviceId) override;

  std::atomic<int> refreshes{0};

 private:
  std::mutex mutex_;
  std::map<std::string, zusarn::sysapi::AdaptorLocation> devices_;
};

// Installs a fresh adaptor registry, device directory and demotion worker,
// and takes them away again in the daemon's shutdown order.
class AdaptorHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Waits (up to a generous bound) until the worker has handled everything
  // posted before this call.
  void drainWorker();

  std::shared_ptr<FakeDirectory> directory;
  std::shared_ptr<zusarn::DemotionWorker> worker;
};

}  // namespace adaptorhost_testing

namespace zusarn {
namespace routingAdaptorWrapper {

// The binding's tests look at the table a wrapper was bound to.
struct EntryPointsPeer {
  static const EntryPoints& of(const RoutingAdaptorWrapper& wrapper) {
    return wrapper.entryPoints_;
  }
};

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
