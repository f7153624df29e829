/*
 * Keeps the process-wide table of adaptor wrappers and the functions through which other code
 * reaches it. The sysapi functions load the global registry pointer atomically and work on their
 * own shared reference, so a registry that is replaced meanwhile stays alive until they finish.
 * Inside the registry one mutex guards the map, while wrappers are created, and dropped ones let
 * go, with that mutex released.
 */
#include "AdaptorRegistry.h"

#include <utility>

#include "status/exception.h"
#include "status/throwError.h"

namespace zusarn {

namespace {

constexpr zuerr::Unit kUnit{"lua-c/sysapi", ZU_COMPONENT};
constexpr int kNoRegistryLine = 109;
constexpr const char* kNoRegistryText = "no adaptor registry";

std::shared_ptr<AdaptorRegistry> g_registry;

}  // namespace

// The mutex reports its set-up into setUp_ while the members are initialized, so setUp_ must stay
// declared before mutex_; the body turns a failure into an exception.
AdaptorRegistry::AdaptorRegistry() { zuerr::throwIfFailed(setUp_); }

AdaptorRegistry::~AdaptorRegistry() {
  std::map<std::string, routingAdaptorWrapper::WrapperPtr> left;
  {
    zuorsa::MutexGuard lock(mutex_);
    left.swap(wrappers_);
  }
}

routingAdaptorWrapper::WrapperPtr AdaptorRegistry::find(const std::string& deviceId) {
  zuorsa::MutexGuard lock(mutex_);
  auto found = wrappers_.find(deviceId);
  return found == wrappers_.end() ? nullptr : found->second;
}

void AdaptorRegistry::removeIfSame(const routingAdaptorWrapper::WrapperPtr& wrapper) {
  if (!wrapper) return;
  // Declared outside the locked block so that the table's reference is given up after the guard is
  // gone.
  routingAdaptorWrapper::WrapperPtr erased;
  {
    zuorsa::MutexGuard lock(mutex_);
    auto found = wrappers_.find(wrapper->deviceId());
    // Compares the pointer, not just the id, so a late release of an old wrapper cannot evict its
    // successor for the same device.
    if (found == wrappers_.end() || found->second != wrapper) return;
    erased = std::move(found->second);
    wrappers_.erase(found);
  }
}

routingAdaptorWrapper::WrapperPtr AdaptorRegistry::getOrCreate(const std::string& libraryPath,
                                                               const std::string& deviceName) {
  const std::string deviceId = routingAdaptorWrapper::composeDeviceId(libraryPath, deviceName);
  {
    zuorsa::MutexGuard lock(mutex_);
    auto found = wrappers_.find(deviceId);
    if (found != wrappers_.end()) return found->second;
  }
  // Two threads may both get here for one device; the second lookup below lets the first one to
  // enter its wrapper win.
  routingAdaptorWrapper::WrapperPtr created =
      routingAdaptorWrapper::RoutingAdaptorWrapper::create(libraryPath, deviceName);
  // A wrapper that loses the race is dropped only after the mutex is released.
  routingAdaptorWrapper::WrapperPtr discarded;
  {
    zuorsa::MutexGuard lock(mutex_);
    auto found = wrappers_.find(deviceId);
    if (found != wrappers_.end()) {
      discarded = std::move(created);
      return found->second;
    }
    // Such a wrapper goes to this caller only; entered in the table, a removed one would be handed
    // to later callers.
    if (created->isRemoved() || created->queryAPIVersion() == ZUSARN_RA_API_VERSION_1) {
      return created;
    }
    wrappers_.emplace(deviceId, created);
    return created;
  }
}

size_t AdaptorRegistry::size() {
  zuorsa::MutexGuard lock(mutex_);
  return wrappers_.size();
}

namespace sysapi {

void setAdaptorRegistry(std::shared_ptr<AdaptorRegistry> registry) {
  // The older registry is let go at the end of this function, when lookups already see the new
  // pointer.
  std::shared_ptr<AdaptorRegistry> old = std::atomic_exchange(&g_registry, std::move(registry));
}

std::shared_ptr<AdaptorRegistry> adaptorRegistry() { return std::atomic_load(&g_registry); }

routingAdaptorWrapper::WrapperPtr getAdaptor(const std::string& libraryPath,
                                             const std::string& deviceName) {
  std::shared_ptr<AdaptorRegistry> registry = adaptorRegistry();
  if (!registry) {
    zuerr::throwError(zuerr::errors::kSoftwareFault, kUnit.at(kNoRegistryLine),
                      zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kNoRegistryText));
  }
  return registry->getOrCreate(libraryPath, deviceName);
}

routingAdaptorWrapper::WrapperPtr findAdaptor(const std::string& deviceId) {
  std::shared_ptr<AdaptorRegistry> registry = adaptorRegistry();
  return registry ? registry->find(deviceId) : nullptr;
}

void releaseAdaptor(const routingAdaptorWrapper::WrapperPtr& wrapper) {
  std::shared_ptr<AdaptorRegistry> registry = adaptorRegistry();
  if (registry) registry->removeIfSame(wrapper);
}

void deleteAdaptorRegistry() { setAdaptorRegistry(nullptr); }

}  // namespace sysapi
}  // namespace zusarn
