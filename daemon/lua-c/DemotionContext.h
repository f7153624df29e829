// The demotion context an adaptor session receives, the demotion function
// it calls when its device changed, and the process's demotion worker that
// carries out every demotion not asked for at once. Lock order:
// daemon/lockOrder.h (the worker's list mutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "DemotionListener.h"
#include "SarnUtils.h"
#include "quarks/synchronization.h"
#include "quarks/thread.h"

namespace zusarn {

namespace routingAdaptorWrapper {
class RoutingAdaptorWrapper;
}

struct DemotionQueueLink {
  DemotionQueueLink* next;
  DemotionQueueLink* previous;
  struct GenericDemotionContextBody* owner;
};

struct GenericDemotionContextBody {
  // First, so that an adaptor's zusarn_DemotionContext* is this object.
  zusarn_DemotionContext header;
  // Linked to itself while not queued; touched only under the worker's list mutex.
  DemotionQueueLink link;
  std::atomic<int32_t> count;
  std::weak_ptr<routingAdaptorWrapper::RoutingAdaptorWrapper> wrapper;

  explicit GenericDemotionContextBody(
      std::weak_ptr<routingAdaptorWrapper::RoutingAdaptorWrapper> wrapper);

  // Reason 100 drops the device's routes now, on this thread; any other
  // reason queues the drop for the worker. Failures go into status; nothing
  // is thrown.
  void demote(int32_t reason, zuerr::Status* status);

  static GenericDemotionContextBody* from(zusarn_DemotionContext* context) {
    return reinterpret_cast<GenericDemotionContextBody*>(context);
  }
};

// Adaptors hold a zusarn_DemotionContext*; from() relies on the header being
// the object's first member.
static_assert(std::is_standard_layout<GenericDemotionContextBody>::value,
              "the context is handed to C code as its header");

extern const zusarn_DemotionContextTable kDemotionContextTable;

int32_t demotionContextAddRef(zusarn_DemotionContext* context);
void demotionContextRelease(zusarn_DemotionContext* context);
// The function given to adaptors.
void demotionFunc(zusarn_DemotionContext* context, int32_t reason, zuerr::Status* status);
// The deleter of the wrapper's shared owner; null does nothing.
void releaseDemotionContext(zusarn_DemotionContext* context);

class DemotionWorker {
 public:
  // Starts "zusarn demotion thread"; a failure of the mutex, event or thread
  // is thrown.
  DemotionWorker();
  DemotionWorker(const DemotionWorker&) = delete;
  DemotionWorker& operator=(const DemotionWorker&) = delete;
  // Stops and joins a thread still running (it uses this object), then
  // releases every context still queued without demoting it.
  ~DemotionWorker();

  // Queues the context once, with a reference of its own; ignored after stop.
  void post(GenericDemotionContextBody* context);
  // Tells the listener from the worker's thread, where it may wait for its
  // session's lock; ignored after stop.
  void postNotification(std::shared_ptr<DemotionListener> listener, const std::string& deviceId);
  // Lets the wrapper go on the worker's thread, so that a demotion never
  // destroys a wrapper (closing its library) inside the adaptor's own code.
  // Kept until the destructor after stop.
  void postRelease(std::shared_ptr<routingAdaptorWrapper::RoutingAdaptorWrapper> wrapper);

  // Does not wait.
  void stop();
  void join();

  // Whether the calling thread is this process's demotion thread.
  static bool onWorkerThread();

 private:
  static void threadEntry(void* worker);
  void run();

  struct Notification {
    std::shared_ptr<DemotionListener> listener;
    std::string deviceId;
  };

  std::atomic<int32_t> stopFlag_{0};
  DemotionQueueLink queue_;
  std::vector<Notification> notifications_;
  std::vector<std::shared_ptr<routingAdaptorWrapper::RoutingAdaptorWrapper>> releases_;
  nZUORSAS100::tStatus setUp_ = nZUORSAS100::makePlatformStatus();
  zuorsa::Mutex listMutex_{&setUp_};
  zuorsa::Event event_{&setUp_, true, false};
  zuorsa::Thread thread_;
};

// The process's worker, reached by demotions from any thread. Installed by
// the daemon's global state; a late demotion that finds none is ignored.
void setProcessDemotionWorker(std::shared_ptr<DemotionWorker> worker);
std::shared_ptr<DemotionWorker> processDemotionWorker();

}  // namespace zusarn
