/*
 * Tests how an adaptor's demotion report reaches the client session. The fixture acquires one
 * wrapper for one device and keeps the context handed to the adaptor; demote() then calls the
 * adaptor's stored callback with a reason. Reason 100 is handled on the calling thread, while 5
 * and 7 go through the worker's queue. Results are read from the session's record, the context's
 * reference count and the adaptor's counters. Where order matters, a WorkerGate is posted first
 * and holds back later posts until it opens.
 */
#include "DemotionContext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "adaptorHostHarness.h"
#include "status/exception.h"

namespace {

using namespace adaptorhost_testing;
namespace raw = zusarn::routingAdaptorWrapper;
namespace sysapi = zusarn::sysapi;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zusarn::GenericDemotionContextBody;

int32_t countOf(zusarn_DemotionContext* context) {
  return GenericDemotionContextBody::from(context)->count.load();
}

// Holds the worker's thread inside a notification until opened, so that
// posts made meanwhile wait in its queue.
class WorkerGate : public zusarn::DemotionListener {
 public:
  // entered_ is set before the wait, and waiting gives up mutex_, so close() and open() can get
  // in; the predicate also covers an open() that came first.
  void onDeviceDemoted(const std::string&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool tryDeviceDemoted(const std::string&) override { return false; }
  // Returns once the worker is inside the gate, so anything posted afterwards is behind it. `self`
  // must own this gate, as the worker is given that pointer and not `this`.
  void close(zusarn::DemotionWorker& worker, const std::shared_ptr<WorkerGate>& self) {
    worker.postNotification(self, "gate");
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

class DemotionTest : public AdaptorHostTest {
 public:
  void SetUp() override {
    AdaptorHostTest::SetUp();
    adaptor = control("testra_v3");
    device = directory->add("testra_v3", "Demoted");
    raw::acquireAdaptorForDevice(routes.adaptors(), session.get(), device);
    // The adaptor files each context under the session number it gave out. A null here fails
    // SetUp, and the test body is then skipped.
    context = adaptor->contexts[routes.adaptors().at(device)->session()].load();
    ASSERT_NE(context, nullptr);
  }

  // Without a status of the caller's, the outcome lands in a local one and is lost; a test that
  // expects an error passes its own.
  void demote(int32_t reason, zuerr_testing::OwnedStatus* status = nullptr) {
    zuerr_testing::OwnedStatus local;
    adaptor->demotionFunc.load()(context, reason, status ? status : &local);
  }

  testadaptor::Control* adaptor = nullptr;
  std::string device;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  FakeRoutes routes;
  zusarn_DemotionContext* context = nullptr;
};

// The wrapper's reference and the one the adaptor took.
constexpr int32_t kBaseline = 2;

TEST_F(DemotionTest, Reason100DropsAtOnceOnTheCallersThreadAndTheNextUseGetsAFreshSession) {
  EXPECT_EQ(countOf(context), kBaseline);
  WrapperPtr old = sysapi::findAdaptor(device);
  std::thread::id toldOn;
  session->onDemoted = [&](const std::string&) { toldOn = std::this_thread::get_id(); };

  demote(100);

  EXPECT_THAT(session->demoted(), ElementsAre(device));
  EXPECT_EQ(toldOn, std::this_thread::get_id());
  EXPECT_TRUE(old->isRemoved());
  EXPECT_EQ(sysapi::findAdaptor(device), nullptr);
  FakeRoutes later;
  auto other = std::make_shared<FakeSession>();
  WrapperPtr fresh = raw::acquireAdaptorForDevice(later.adaptors(), other.get(), device);
  EXPECT_NE(fresh, old);
  // One session from SetUp and one for `fresh`; reusing the removed wrapper would leave 1.
  EXPECT_EQ(adaptor->createSessionWithDemotionFuncCalls.load(), 2);

  demote(100);
  EXPECT_EQ(session->demoted().size(), 1u) << "a wrapper is dropped once";
}

TEST_F(DemotionTest, OtherReasonsAreQueuedOnceAndTheCountReturnsToBaseline) {
  std::string toldOn;
  session->onDemoted = [&](const std::string&) {
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    toldOn = name;
  };
  auto gate = std::make_shared<WorkerGate>();
  gate->close(*worker, gate);
  demote(5);
  // The first post takes the queue's reference, 2 + 1 = 3; this one finds the context queued
  // already and must not make it 4.
  demote(5);
  EXPECT_EQ(countOf(context), kBaseline + 1) << "queued once, with one reference";
  EXPECT_TRUE(session->demoted().empty());
  gate->open();
  drainWorker();
  EXPECT_THAT(session->demoted(), ElementsAre(device));
  EXPECT_EQ(toldOn, "zusarn demotion") << "the kernel keeps 15 characters of the name";
  EXPECT_EQ(countOf(context), kBaseline);
  EXPECT_EQ(sysapi::findAdaptor(device), nullptr) << "handled as reason 100";
}

TEST_F(DemotionTest, APostAfterStopIsIgnored) {
  worker->stop();
  demote(5);
  EXPECT_EQ(countOf(context), kBaseline);
  worker->join();
  EXPECT_TRUE(session->demoted().empty());
}

TEST_F(DemotionTest, AContextStillQueuedAtStopIsReleasedWithoutDemotion) {
  auto gate = std::make_shared<WorkerGate>();
  gate->close(*worker, gate);
  demote(7);
  EXPECT_EQ(countOf(context), kBaseline + 1);
  // Stopping while the gate still holds the worker makes sure it sees the stop before it can reach
  // the queued context; opened first, it could demote the device.
  worker->stop();
  gate->open();
  worker->join();
  // Cleared before the worker is destroyed, so that nothing finds it through the process-wide
  // pointer.
  zusarn::setProcessDemotionWorker(nullptr);
  worker.reset();
  EXPECT_EQ(countOf(context), kBaseline);
  EXPECT_TRUE(session->demoted().empty());
  EXPECT_FALSE(sysapi::findAdaptor(device)->isRemoved());
}

TEST_F(DemotionTest, ADemotionAfterTheWrapperIsGoneDoesNothing) {
  // Keeps the context's memory valid for the late calls: 2 + 1 = 3, less the wrapper's and the
  // adaptor's references, leaves 1.
  context->table->addRef(context);
  raw::releaseAllAdaptors(session.get(), routes);
  sysapi::deleteAdaptorRegistry();
  EXPECT_EQ(adaptor->destroySessionCalls.load(), 1);
  EXPECT_EQ(countOf(context), 1) << "only the reference this test took";
  zuerr_testing::OwnedStatus status;
  demote(100, &status);
  demote(5, &status);
  drainWorker();
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(session->demoted().empty());
  context->table->release(context);
}

TEST_F(DemotionTest, ADemotionDuringAnOpenResetChangesNothing) {
  // The reset tells the session itself, which accounts for the one entry; the demotion must not
  // add a second.
  raw::initiateDeviceReset(device);
  EXPECT_EQ(session->demoted().size(), 1u);
  demote(100);
  EXPECT_EQ(session->demoted().size(), 1u);
  EXPECT_NE(sysapi::findAdaptor(device), nullptr) << "stays until the reset is completed";
}

TEST_F(DemotionTest, LateDemotionsAfterShutdownAreIgnored) {
  sysapi::deleteAdaptorRegistry();
  worker->stop();
  worker->join();
  zusarn::setProcessDemotionWorker(nullptr);
  worker.reset();
  // With no worker there is no queue to hold a reference, so the count stays 2. Reason 100 needs
  // no worker and still arrives, through the wrapper that `routes` keeps alive.
  demote(5);
  EXPECT_EQ(countOf(context), kBaseline);
  demote(100);
  EXPECT_THAT(session->demoted(), ElementsAre(device));
}

TEST_F(DemotionTest, FailuresWhileDroppingReachTheAdaptorsStatus) {
  session->onDemoted = [](const std::string&) {
    zuerr::Exception error;
    zuerr_setCode(error.status(), -89999);
    zuerr_setJson(error.status(), "{\"dropped\":false}");
    throw error;
  };
  zuerr_testing::OwnedStatus status;
  demote(100, &status);
  EXPECT_EQ(status.code, -89999);
  EXPECT_EQ(zuerr_testing::payloadOf(status), "{\"dropped\":false}");
}

TEST_F(DemotionTest, AnExceptionOfNoKnownKindStillStaysOnTheDaemonsSide) {
  // An int carries neither code nor payload, so the general -52003 is reported with the unit's
  // name.
  session->onDemoted = [](const std::string&) { throw 42; };
  zuerr_testing::OwnedStatus status;
  demote(100, &status);
  EXPECT_EQ(status.code, -52003);
  EXPECT_THAT(zuerr_testing::payloadOf(status), HasSubstr("lua-c/DemotionContext"));
}

// The session lets its wrapper go while the demotion runs, so the only
// references left are those of the call in progress.
TEST_F(DemotionTest, AWrapperIsNeverDestroyedInsideACallIntoIt) {
  session->onDemoted = [&](const std::string& id) {
    raw::releaseAdaptorForDevice(session.get(), routes, id);
  };
  struct Hook {
    DemotionTest* test;
    // -1 shows that the hook never ran, which 0 could not.
    int destroyedDuringCall = -1;
  } hook{this};
  adaptor->programHookArgument = &hook;
  // Runs inside programRoute(): the demotion makes the session drop its wrapper, and the counter
  // is read while that call is still on the stack.
  adaptor->programHook = [](void* argument, uint64_t, uint32_t) {
    auto* h = static_cast<Hook*>(argument);
    h->test->demote(100);
    h->destroyedDuringCall = h->test->adaptor->destroySessionCalls.load();
  };

  {
    // Recursive, so the demotion can enter the session again on this same thread.
    std::lock_guard<std::recursive_mutex> runner(session->runner);
    routes.adaptors().at(device)->programRoute(1);
  }

  EXPECT_EQ(hook.destroyedDuringCall, 0);
  EXPECT_TRUE(routes.adaptors().empty());
  drainWorker();
  EXPECT_EQ(adaptor->destroySessionCalls.load(), 1);
  adaptor->programHook = nullptr;
}

TEST_F(DemotionTest, AnAdaptorThreadsDemotionHandsTheLastReferenceToTheWorker) {
  session->onDemoted = [&](const std::string& id) {
    raw::releaseAdaptorForDevice(session.get(), routes, id);
  };
  // The worker is held, so a release handed to it cannot have happened yet.
  auto gate = std::make_shared<WorkerGate>();
  gate->close(*worker, gate);
  int destroyedBeforeReturn = -1;
  std::thread adaptorThread([&] {
    demote(100);
    destroyedBeforeReturn = adaptor->destroySessionCalls.load();
  });
  adaptorThread.join();
  EXPECT_EQ(destroyedBeforeReturn, 0);
  EXPECT_TRUE(routes.adaptors().empty());
  gate->open();
  drainWorker();
  EXPECT_EQ(adaptor->destroySessionCalls.load(), 1);
}

// Two sessions, each inside a call into its own device's adaptor and holding
// its runner lock, whose adaptors demote the other's device at once.
TEST_F(DemotionTest, TwoSessionsDemotingEachOthersDevicesDoNotDeadlock) {
  const std::string otherDevice = directory->add("testra_v3", "Other");
  auto otherSession = std::make_shared<FakeSession>();
  FakeRoutes otherRoutes;
  raw::acquireAdaptorForDevice(otherRoutes.adaptors(), otherSession.get(), otherDevice);
  WrapperPtr mine = routes.adaptors().at(device);
  WrapperPtr theirs = otherRoutes.adaptors().at(otherDevice);

  struct Crossing {
    testadaptor::Control* adaptor;
    uint64_t sessions[2];
    zusarn_DemotionContext* contexts[2];
    std::atomic<int> arrived{0};
  } crossing{
      adaptor,
      {mine->session(), theirs->session()},
      {adaptor->contexts[mine->session()].load(), adaptor->contexts[theirs->session()].load()}};
  adaptor->programHookArgument = &crossing;
  adaptor->programHook = [](void* argument, uint64_t session, uint32_t) {
    auto* c = static_cast<Crossing*>(argument);
    c->arrived.fetch_add(1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Both threads must be inside their calls, each with its runner lock, before either demotes,
    // or the crossing would not happen. The 5 seconds end the wait if the other never arrives.
    while (c->arrived.load() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    zusarn_DemotionContext* other = session == c->sessions[0] ? c->contexts[1] : c->contexts[0];
    zuerr::Status status = ZUERR_STATUS_INIT;
    c->adaptor->demotionFunc.load()(other, 100, &status);
    // A plain Status frees nothing by itself; size 0 gives back what the callback allocated.
    if (status.reallocate) status.reallocate(&status, 0);
  };

  auto runSession = [](FakeSession& s, WrapperPtr wrapper) {
    std::lock_guard<std::recursive_mutex> runner(s.runner);
    wrapper->programRoute(1);
  };
  std::promise<void> done;
  // Deadlocked threads cannot be joined, so the process is aborted after 60 seconds; set_value()
  // ends the wait at once in the good case.
  std::thread watchdog([future = done.get_future()]() mutable {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "deadlock: two sessions demoting each other never returned\n");
      std::abort();
    }
  });
  std::thread a(runSession, std::ref(*session), mine);
  std::thread b(runSession, std::ref(*otherSession), theirs);
  a.join();
  b.join();
  done.set_value();
  watchdog.join();

  // A session whose lock was held may have been told through the worker instead, so its queue is
  // emptied before counting.
  drainWorker();
  EXPECT_THAT(session->demoted(), ElementsAre(device));
  EXPECT_THAT(otherSession->demoted(), ElementsAre(otherDevice));
  adaptor->programHook = nullptr;
}

}  // namespace
