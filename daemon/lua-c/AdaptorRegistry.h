// One routing-adaptor session per device: the process's table from device id
// to the shared wrapper of that device. A version-1 adaptor is never kept, so
// each use of its device gets a session of its own. Lock order:
// daemon/lockOrder.h.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "RoutingAdaptorWrapper.h"
#include "quarks/synchronization.h"

namespace zusarn {

class AdaptorRegistry {
 public:
  // Throws -52003 when the mutex cannot be set up.
  AdaptorRegistry();
  AdaptorRegistry(const AdaptorRegistry&) = delete;
  AdaptorRegistry& operator=(const AdaptorRegistry&) = delete;
  // Lets every wrapper go outside the mutex.
  ~AdaptorRegistry();

  routingAdaptorWrapper::WrapperPtr find(const std::string& deviceId);
  // Erases the entry for the wrapper's device id only when it holds this
  // very wrapper; the wrapper is let go after the mutex is released.
  void removeIfSame(const routingAdaptorWrapper::WrapperPtr& wrapper);
  // The registered wrapper, or a new one made outside the mutex. Never empty;
  // creation failures are thrown and leave no entry.
  routingAdaptorWrapper::WrapperPtr getOrCreate(const std::string& libraryPath,
                                                const std::string& deviceName);
  size_t size();

 private:
  nZUORSAS100::tStatus setUp_ = nZUORSAS100::makePlatformStatus();
  zuorsa::Mutex mutex_{&setUp_};
  std::map<std::string, routingAdaptorWrapper::WrapperPtr> wrappers_;
};

namespace sysapi {

// Installs the process's registry (replacing and letting go an older one).
void setAdaptorRegistry(std::shared_ptr<AdaptorRegistry> registry);
std::shared_ptr<AdaptorRegistry> adaptorRegistry();

// getOrCreate on the process's registry; -52003 when there is none.
routingAdaptorWrapper::WrapperPtr getAdaptor(const std::string& libraryPath,
                                             const std::string& deviceName);
// Empty when there is no entry or no registry.
routingAdaptorWrapper::WrapperPtr findAdaptor(const std::string& deviceId);
// Nothing when there is no registry: a late demotion at shutdown finds none.
void releaseAdaptor(const routingAdaptorWrapper::WrapperPtr& wrapper);
// Takes the process's registry away; it is destroyed once no late caller
// still uses it.
void deleteAdaptorRegistry();

}  // namespace sysapi
}  // namespace zusarn
