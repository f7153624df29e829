// Creation, demotion and device resets of one device from many threads at
// once. Run under ThreadSanitizer; the checks at the end show that nothing
// leaked and no adaptor session outlived its users.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "adaptorHostHarness.h"
#include "status/exception.h"

namespace {

using namespace adaptorhost_testing;
namespace raw = zusarn::routingAdaptorWrapper;
namespace sysapi = zusarn::sysapi;

class AdaptorHostConcurrencyTest : public AdaptorHostTest {};

TEST_F(AdaptorHostConcurrencyTest, ConcurrentCreationKeepsOneWrapperPerDevice) {
  testadaptor::Control* adaptor = control("testra_v3");
  const std::string path = adaptorPath("testra_v3");
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // needs no lock.
  std::vector<WrapperPtr> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { got[i] = sysapi::getAdaptor(path, "Race"); });
  }
  for (std::thread& t : threads) t.join();
  for (const WrapperPtr& wrapper : got) EXPECT_EQ(wrapper, got[0]);
  EXPECT_EQ(sysapi::adaptorRegistry()->size(), 1u);
  EXPECT_EQ(adaptor->liveSessions.load(), 1) << "the losers' sessions were ended";
  // The test's own references go first; while one remained, the wrapper could outlive the registry
  // and keep its session counted as live.
  got.clear();
  sysapi::deleteAdaptorRegistry();
  EXPECT_EQ(adaptor->liveSessions.load(), 0);
}

// Seven threads work on the one device: four sessions, two demoters and one that resets it.
TEST_F(AdaptorHostConcurrencyTest, SessionsDemotionsAndResetsOfOneDeviceRunTogether) {
  testadaptor::Control* adaptor = control("testra_v3");
  const std::string device = directory->add("testra_v3", "Busy");
  constexpr int kSessions = 4;
  constexpr int kRounds = 150;

  struct Session {
    std::shared_ptr<FakeSession> listener = std::make_shared<FakeSession>();
    FakeRoutes routes;
  };
  // Sized once and never grown: the callbacks and threads below keep pointers and references to
  // the elements.
  std::vector<Session> sessions(kSessions);
  for (Session& s : sessions) {
    Session* self = &s;
    s.listener->onDemoted = [self](const std::string& id) {
      raw::releaseAdaptorForDevice(self->listener.get(), self->routes, id);
    };
  }

  std::vector<std::thread> threads;
  for (Session& s : sessions) {
    threads.emplace_back([&s, &device] {
      for (int round = 0; round < kRounds; ++round) {
        // Held for the whole round, so that acquiring, programming and releasing are one step to
        // other holders of this session's runner.
        std::lock_guard<std::recursive_mutex> runner(s.listener->runner);
        try {
          WrapperPtr wrapper =
              raw::acquireAdaptorForDevice(s.routes.adaptors(), s.listener.get(), device);
          wrapper->programRoute(static_cast<uint32_t>(round));
        } catch (const zuerr::ExceptionBase&) {
          // Refused while the device is being reset.
        }
        // Releases in rounds 0, 3, 6 and so on, even after a refusal. In the rounds between, the
        // routes keep what they hold, so the next acquire can start with the device already held.
        if (round % 3 == 0) raw::releaseAllAdaptors(s.listener.get(), s.routes);
      }
    });
  }
  for (int reason : {100, 5}) {
    threads.emplace_back([&, reason] {
      for (int round = 0; round < kRounds; ++round) {
        WrapperPtr wrapper = sysapi::findAdaptor(device);
        // The session number indexes the contexts array, so it is range-checked before the load
        // below.
        if (!wrapper || wrapper->session() >= testadaptor::kMaxSessions) continue;
        zusarn_DemotionContext* context = adaptor->contexts[wrapper->session()].load();
        if (!context) continue;
        zuerr::Status status = ZUERR_STATUS_INIT;
        adaptor->demotionFunc.load()(context, reason, &status);
        if (status.reallocate) status.reallocate(&status, 0);
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      try {
        raw::initiateDeviceReset(device);
        raw::completeDeviceReset(device);
      } catch (const zuerr::ExceptionBase&) {
        // A demotion may have replaced the wrapper in between.
      }
    }
  });
  for (std::thread& t : threads) t.join();

  // The last release in the loop is in round 147, so rounds 148 and 149 can leave adaptors in the
  // routes. These must go before live sessions are counted.
  for (Session& s : sessions) {
    std::lock_guard<std::recursive_mutex> runner(s.listener->runner);
    raw::releaseAllAdaptors(s.listener.get(), s.routes);
  }
  drainWorker();
  sysapi::deleteAdaptorRegistry();
  drainWorker();
  // Cleared only after the last drain, since queued work might still call it; the callback holds a
  // raw pointer into sessions.
  for (Session& s : sessions) s.listener->onDemoted = nullptr;
  EXPECT_EQ(adaptor->liveSessions.load(), 0);
}

}  // namespace
