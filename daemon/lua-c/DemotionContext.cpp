/*
 * Drops the routes of a device when its adaptor asks for it, either at once on the calling thread
 * or later on a worker thread. A queued context travels through an intrusive list with a reference
 * of its own; the worker takes it off and demotes it with the immediate reason, so both ways end
 * in demoteNow. The context holds its wrapper weakly, and a wrapper that is already gone makes the
 * demotion do nothing. The list mutex guards the queue and the two vectors, and is free while
 * demotions and listeners run.
 */
#include "DemotionContext.h"

#include "AdaptorRegistry.h"
#include "RoutingAdaptorWrapper.h"
#include "status/catchLadder.h"
#include "status/exception.h"
#include "status/ownedStatus.h"
#include "status/throwError.h"

namespace zusarn {

namespace {

constexpr zuerr::Unit kUnit{"lua-c/DemotionContext", ZU_COMPONENT};
constexpr const char* kThreadName = "zusarn demotion thread";
constexpr int kDemoteLine = 83;
constexpr int kUnknownExceptionLine = 96;
constexpr const char* kUnknownExceptionText = "unknown exception while dropping routes";

// Set by run alone, so it stays false on other threads. It tells letGo whether a wrapper may be
// dropped in place.
thread_local bool t_onWorkerThread = false;

std::shared_ptr<DemotionWorker> g_processWorker;

void linkToSelf(DemotionQueueLink* link) {
  link->next = link;
  link->previous = link;
}

// Ends with the link pointing to itself, the state that post reads as "not queued"; without that
// the context could not be queued again.
void unlink(DemotionQueueLink* link) {
  link->previous->next = link->next;
  link->next->previous = link->previous;
  linkToSelf(link);
}

// The head is a sentinel, and its previous is the last entry. In an empty queue that is the head
// itself, so the same four assignments also set the head's next.
void append(DemotionQueueLink* queue, DemotionQueueLink* link) {
  link->previous = queue->previous;
  link->next = queue;
  queue->previous->next = link;
  queue->previous = link;
}

// The wrapper's last reference may be the one a demotion holds; letting it go
// here would end the adaptor session and close the library while the
// adaptor's code is still on this thread's stack.
void letGo(std::shared_ptr<routingAdaptorWrapper::RoutingAdaptorWrapper> wrapper) {
  if (!wrapper || DemotionWorker::onWorkerThread()) return;
  std::shared_ptr<DemotionWorker> worker = processDemotionWorker();
  if (worker) worker->postRelease(std::move(wrapper));
}

void demoteNow(GenericDemotionContextBody* context) {
  std::shared_ptr<routingAdaptorWrapper::RoutingAdaptorWrapper> wrapper = context->wrapper.lock();
  if (!wrapper) return;
  // Declared after the local wrapper, so it is destroyed first and passes the reference to letGo
  // on each way out, the early return and an exception included.
  struct Deferred {
    std::shared_ptr<routingAdaptorWrapper::RoutingAdaptorWrapper>& wrapper;
    ~Deferred() { letGo(std::move(wrapper)); }
  } deferred{wrapper};
  if (!wrapper->markRemoved()) return;
  sysapi::releaseAdaptor(wrapper);
  wrapper->notifyListeners();
}

}  // namespace

const zusarn_DemotionContextTable kDemotionContextTable = {&demotionContextAddRef,
                                                           &demotionContextRelease};

GenericDemotionContextBody::GenericDemotionContextBody(
    std::weak_ptr<routingAdaptorWrapper::RoutingAdaptorWrapper> wrapper_)
    : header{&kDemotionContextTable}, count(1), wrapper(std::move(wrapper_)) {
  linkToSelf(&link);
  link.owner = this;
}

void GenericDemotionContextBody::demote(int32_t reason, zuerr::Status* status) {
  zuerr::OwnedStatus local;
  // A caller may pass no status; the failure then goes into a local one.
  zuerr::Status* target = status ? status : &local;
  try {
    if (reason == ZUSARN_DEMOTION_REASON_IMMEDIATE) {
      demoteNow(this);
      return;
    }
    std::shared_ptr<DemotionWorker> worker = processDemotionWorker();
    if (worker) worker->post(this);
  } catch (...) {
    // Nothing may cross into the adaptor's code.
    zuerr::applyCatchLadderToAll(
        target, kUnit.at(kDemoteLine), kUnit.at(kUnknownExceptionLine),
        zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kUnknownExceptionText));
  }
}

int32_t demotionContextAddRef(zusarn_DemotionContext* context) {
  // fetch_add returns the value before the addition: the first call on a new context finds 1 and
  // returns 2.
  return GenericDemotionContextBody::from(context)->count.fetch_add(1) + 1;
}

void demotionContextRelease(zusarn_DemotionContext* context) {
  GenericDemotionContextBody* body = GenericDemotionContextBody::from(context);
  // The old value 1 means that this was the last reference.
  if (body->count.fetch_sub(1) == 1) delete body;
}

void demotionFunc(zusarn_DemotionContext* context, int32_t reason, zuerr::Status* status) {
  if (!context) return;
  GenericDemotionContextBody::from(context)->demote(reason, status);
}

void releaseDemotionContext(zusarn_DemotionContext* context) {
  if (context) context->table->release(context);
}

DemotionWorker::DemotionWorker() {
  linkToSelf(&queue_);
  queue_.owner = nullptr;
  // The mutex and the event report their failures in setUp_, so this stops before a thread starts
  // on them. The queue is linked above for the same reason: the thread may read it immediately.
  zuerr::throwIfFailed(setUp_);
  thread_.start(&setUp_, &DemotionWorker::threadEntry, this, kThreadName);
  zuerr::throwIfFailed(setUp_);
}

DemotionWorker::~DemotionWorker() {
  // Comes before join, which would otherwise wait for a thread that sleeps on its event. A thread
  // cannot join itself, hence the check.
  stop();
  if (!onWorkerThread()) join();
  DemotionQueueLink left;
  linkToSelf(&left);
  std::vector<std::shared_ptr<routingAdaptorWrapper::RoutingAdaptorWrapper>> releases;
  std::vector<Notification> notifications;
  {
    zuorsa::MutexGuard lock(listMutex_);
    while (queue_.next != &queue_) {
      DemotionQueueLink* link = queue_.next;
      unlink(link);
      append(&left, link);
    }
    // Swapped out under the mutex but destroyed when the function returns, so wrappers and
    // listeners are let go with the mutex free.
    releases.swap(releases_);
    notifications.swap(notifications_);
  }
  while (left.next != &left) {
    DemotionQueueLink* link = left.next;
    unlink(link);
    demotionContextRelease(&link->owner->header);
  }
}

void DemotionWorker::post(GenericDemotionContextBody* context) {
  if (stopFlag_.load() != 0) return;
  bool appended = false;
  {
    zuorsa::MutexGuard lock(listMutex_);
    // A context that is still linked will be demoted anyway: two posts before the worker gets to
    // it give one entry and one reference.
    if (context->link.next == &context->link) {
      // Taken before the mutex is freed, so the worker cannot release this reference before it
      // exists.
      demotionContextAddRef(&context->header);
      append(&queue_, &context->link);
      appended = true;
    }
  }
  if (appended) event_.set();
}

void DemotionWorker::postNotification(std::shared_ptr<DemotionListener> listener,
                                      const std::string& deviceId) {
  if (stopFlag_.load() != 0) return;
  {
    zuorsa::MutexGuard lock(listMutex_);
    notifications_.push_back(Notification{std::move(listener), deviceId});
  }
  event_.set();
}

void DemotionWorker::postRelease(
    std::shared_ptr<routingAdaptorWrapper::RoutingAdaptorWrapper> wrapper) {
  {
    zuorsa::MutexGuard lock(listMutex_);
    releases_.push_back(std::move(wrapper));
  }
  event_.set();
}

void DemotionWorker::stop() {
  // Set before the event, so the woken thread finds the flag.
  stopFlag_.exchange(1);
  event_.set();
}

void DemotionWorker::join() { thread_.join(); }

bool DemotionWorker::onWorkerThread() { return t_onWorkerThread; }

void DemotionWorker::threadEntry(void* worker) { static_cast<DemotionWorker*>(worker)->run(); }

void DemotionWorker::run() {
  t_onWorkerThread = true;
  for (;;) {
    nZUORSAS100::tStatus waitStatus = nZUORSAS100::makePlatformStatus();
    if (!event_.wait(zuorsa::Event::kInfinite, &waitStatus) && stopFlag_.load() == 0) continue;
    // Whatever is still queued stays for the destructor, which releases it without a demotion.
    if (stopFlag_.load() != 0) return;

    DemotionQueueLink batch;
    linkToSelf(&batch);
    std::vector<Notification> notifications;
    std::vector<std::shared_ptr<routingAdaptorWrapper::RoutingAdaptorWrapper>> releases;
    {
      zuorsa::MutexGuard lock(listMutex_);
      while (queue_.next != &queue_) {
        DemotionQueueLink* link = queue_.next;
        unlink(link);
        append(&batch, link);
      }
      notifications.swap(notifications_);
      releases.swap(releases_);
    }
    // The mutex is held just to take one context off the batch. Until then a post of that context
    // adds nothing; once it is unlinked, a post, even during its own demotion, queues it for a
    // later round.
    for (;;) {
      GenericDemotionContextBody* context = nullptr;
      {
        zuorsa::MutexGuard lock(listMutex_);
        if (batch.next == &batch) break;
        DemotionQueueLink* link = batch.next;
        unlink(link);
        context = link->owner;
      }
      zuerr::Status status = ZUERR_STATUS_INIT;
      context->demote(ZUSARN_DEMOTION_REASON_IMMEDIATE, &status);
      if (status.reallocate) status.reallocate(&status, 0);
      // Gives back the reference that post took.
      demotionContextRelease(&context->header);
    }
    for (Notification& notification : notifications) {
      try {
        notification.listener->onDeviceDemoted(notification.deviceId);
      } catch (...) {
        // A queued drop has nobody to report to.
      }
    }
    // Wrappers posted during this round are in releases_, not here, and wait for the next one.
    releases.clear();
  }
}

void setProcessDemotionWorker(std::shared_ptr<DemotionWorker> worker) {
  std::atomic_store(&g_processWorker, std::move(worker));
}

std::shared_ptr<DemotionWorker> processDemotionWorker() {
  // The atomic load allows a replacement at the same moment, and the returned copy keeps the
  // worker alive while the caller uses it.
  return std::atomic_load(&g_processWorker);
}

}  // namespace zusarn
