/*
 * Loads test adaptors by path, resets their control blocks, and gives the adaptor layer a session,
 * routes and a device directory that keep a record of what reaches them. AdaptorHostTest installs
 * the registry, the directory and the demotion worker before a test and removes them after it. A
 * device must be added to the directory before its id can be looked up or refreshed. Posted
 * notifications are handled on the worker's side, so drainWorker comes before checks on their
 * effects.
 */
#include "adaptorHostHarness.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "status/exception.h"

namespace adaptorhost_testing {

std::string adaptorPath(const std::string& name) {
  return std::string(TESTRA_DIR) + "/lib" + name + ".so";
}

// Every call resets the block, so failures and hooks have to be armed after the last call for that
// adaptor. The handle is not closed, which keeps the returned pointer valid.
testadaptor::Control* control(const std::string& name) {
  void* handle = dlopen(adaptorPath(name).c_str(), RTLD_NOW);
  if (!handle) throw std::runtime_error(dlerror());
  auto function =
      reinterpret_cast<testadaptor::ControlFunction>(dlsym(handle, testadaptor::kControlSymbol));
  if (!function) throw std::runtime_error("no control in " + name);
  testadaptor::Control* block = function();
  for (std::atomic<int>* counter :
       {&block->createSessionCalls, &block->createSessionWithDemotionFuncCalls,
        &block->destroySessionCalls, &block->reserveCalls, &block->programCalls,
        &block->unprogramCalls, &block->unreserveCalls, &block->destroyRouteCalls,
        &block->beginExceptionalCalls, &block->iteratorsCreated, &block->iteratorsDestroyed,
        &block->isEndCalls, &block->usedStatuses}) {
    counter->store(0);
  }
  for (std::atomic<int32_t>* failure :
       {&block->createSessionFailure, &block->reserveFailure, &block->programFailure,
        &block->calculateFailure, &block->terminalFailure}) {
    failure->store(0);
  }
  block->failingTerminalStep.store(testadaptor::Control::TerminalStep::kNone);
  block->warnOnTerminalCalls.store(false);
  block->reserveConflicts = nullptr;
  block->calculateReply = nullptr;
  block->handledConstraintsReply = nullptr;
  block->terminalPathReply = nullptr;
  block->programHook = nullptr;
  block->programHookArgument = nullptr;
  return block;
}

// Exceptions of other types pass through to the caller. A body that returns normally gives thrown
// false, code 0 and an empty payload.
Thrown capture(const std::function<void()>& body) {
  Thrown result;
  try {
    body();
  } catch (const zuerr::ExceptionBase& error) {
    result.thrown = true;
    result.code = error.status()->code;
    result.payload = error.what();
  }
  return result;
}

// recordMutex_ is not recursive, so it is released before onDemoted runs; otherwise a callback
// that calls demoted() would deadlock. The id stays recorded even if the callback throws.
void FakeSession::handle(const std::string& deviceId) {
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    demoted_.push_back(deviceId);
  }
  if (onDemoted) onDemoted(deviceId);
}

void FakeSession::onDeviceDemoted(const std::string& deviceId) {
  std::lock_guard<std::recursive_mutex> lock(runner);
  handle(deviceId);
}

// Does not wait for runner: while another thread holds it, the attempt is counted as deferred and
// the id is not recorded. A thread that already holds the recursive lock gets through.
bool FakeSession::tryDeviceDemoted(const std::string& deviceId) {
  std::unique_lock<std::recursive_mutex> lock(runner, std::try_to_lock);
  if (!lock.owns_lock()) {
    deferred_.fetch_add(1);
    return false;
  }
  handle(deviceId);
  return true;
}

std::vector<std::string> FakeSession::demoted() {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return demoted_;
}

// Returns a copy in ascending ticket order, so a caller can remove routes while walking it.
std::vector<uint32_t> FakeRoutes::routeTickets() {
  ++ticketReads;
  std::vector<uint32_t> tickets;
  for (const auto& entry : routes) tickets.push_back(entry.first);
  return tickets;
}

bool FakeRoutes::routeUsesDevice(uint32_t ticket, const std::string& deviceId) {
  auto route = routes.find(ticket);
  return route != routes.end() && route->second.devices.count(deviceId) != 0;
}

std::string FakeRoutes::routeGroupId(uint32_t ticket) {
  auto route = routes.find(ticket);
  return route == routes.end() ? std::string() : route->second.group;
}

// Records the call only; the route stays in routes until removeRoute erases it.
void FakeRoutes::teardownRouteExceptionally(uint32_t ticket) {
  teardowns.push_back("single:" + std::to_string(ticket));
}

// Keeps the caller's order: tickets 5 and 3 give "group:5,3", and an empty list gives "group:".
void FakeRoutes::teardownRoutes(const std::vector<uint32_t>& tickets) {
  std::string text = "group:";
  for (size_t i = 0; i < tickets.size(); ++i) {
    if (i) text += ",";
    text += std::to_string(tickets[i]);
  }
  teardowns.push_back(text);
}

void FakeRoutes::removeRoute(uint32_t ticket) { routes.erase(ticket); }

std::string FakeDirectory::add(const std::string& adaptor, const std::string& deviceName) {
  std::string path = adaptorPath(adaptor);
  std::string id = zusarn::routingAdaptorWrapper::composeDeviceId(path, deviceName);
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[id] = zusarn::sysapi::AdaptorLocation{path, deviceName};
  return id;
}

zusarn::sysapi::AdaptorLocation FakeDirectory::getAdaptorLocation(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = devices_.find(deviceId);
  if (found == devices_.end()) throw std::runtime_error("unknown device " + deviceId);
  return found->second;
}

// An unknown id is counted before the lookup throws. The lookup has released mutex_ again by the
// time getAdaptor runs, so a call back into this directory from there can take it.
void FakeDirectory::refreshDevice(const std::string& deviceId) {
  refreshes.fetch_add(1);
  zusarn::sysapi::AdaptorLocation location = getAdaptorLocation(deviceId);
  zusarn::sysapi::getAdaptor(location.libraryPath, location.deviceName);
}

void AdaptorHostTest::SetUp() {
  zusarn::sysapi::setAdaptorRegistry(std::make_shared<zusarn::AdaptorRegistry>());
  directory = std::make_shared<FakeDirectory>();
  zusarn::sysapi::setDeviceDirectory(directory);
  worker = std::make_shared<zusarn::DemotionWorker>();
  zusarn::setProcessDemotionWorker(worker);
}

void AdaptorHostTest::TearDown() {
  zusarn::sysapi::deleteAdaptorRegistry();
  zusarn::sysapi::setDeviceDirectory(nullptr);
  if (worker) {
    worker->stop();
    worker->join();
  }
  zusarn::setProcessDemotionWorker(nullptr);
  worker.reset();
}

namespace {

// Refusing the try leaves reached to onDeviceDemoted alone, so the flag shows that the blocking
// delivery took place.
class DrainMarker : public zusarn::DemotionListener {
 public:
  void onDeviceDemoted(const std::string&) override { reached.store(true); }
  bool tryDeviceDemoted(const std::string&) override { return false; }
  std::atomic<bool> reached{false};
};

}  // namespace

void AdaptorHostTest::drainWorker() {
  // The second marker runs only after the first one's batch, releases
  // included, is finished.
  for (int round = 0; round < 2; ++round) {
    auto marker = std::make_shared<DrainMarker>();
    worker->postNotification(marker, "drain");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!marker->reached.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A failed assertion leaves only this function, and the calling test goes on. Each round has
    // its own 30 second limit, so a call can wait about 60 seconds.
    ASSERT_TRUE(marker->reached.load()) << "demotion worker did not drain";
  }
}

}  // namespace adaptorhost_testing
