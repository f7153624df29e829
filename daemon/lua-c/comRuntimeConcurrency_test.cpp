/*
 * Runs the reference count and the notify hook of one SysapiNotifier object under several threads
 * at once. Each test creates the object, takes its references before any thread starts, and checks
 * the totals after the joins, when no other thread touches the object. Where threads must collide,
 * they spin on an atomic flag that is raised once they have all been created. The hook tests pair
 * a stream of notify calls with setNotifyHook calls on another thread, and share atomics with the
 * hooks by reference.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "SysapiNotifier.h"
#include "comRuntime.h"

namespace {

using zusarn::sysapi::SysapiNotifier;
using Notifier = CZUComObject<SysapiNotifier>;

// The object comes back with a count of 0, so the caller must AddRef before anything may Release
// it.
Notifier* newNotifier() {
  Notifier* object = nullptr;
  EXPECT_EQ(Notifier::createInstance(&object), zusys::kOk);
  return object;
}

TEST(ComRuntimeConcurrency, AddRefAndReleaseFromManyThreadsKeepTheCount) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  Notifier* object = newNotifier();
  // This reference outlives the workers, so none of their Release calls can reach 0 and free the
  // object under the others.
  object->AddRef();

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      IUnknown* unknown = object;
      for (int i = 0; i < kRounds; ++i) {
        // Each round takes two references, one here and one through QueryInterface, and drops
        // both. After 8 * 20000 rounds the count must be back at 1; a lost update would leave
        // another number.
        unknown->AddRef();
        void* out = nullptr;
        unknown->QueryInterface(IID_IqoSysNotificationHandler, &out);
        static_cast<IUnknown*>(out)->Release();
        unknown->Release();
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(object->refCount(), 1);
  EXPECT_EQ(object->Release(), 0u);
}

TEST(ComRuntimeConcurrency, LastReleaseRacingOnManyThreadsFreesOnce) {
  // Each thread holds one reference and drops it at once; exactly one of
  // them frees the object (AddressSanitizer catches a second free).
  constexpr int kThreads = 8;
  for (int round = 0; round < 200; ++round) {
    Notifier* object = newNotifier();
    // The references are all taken up front. With 8 threads the count falls from 8 to 0, and one
    // Release alone may see the 0.
    for (int t = 0; t < kThreads; ++t) object->AddRef();
    std::atomic<int> zeros{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // The object may be gone once Release returns, so the thread looks at the returned count
        // and not at the object.
        if (object->Release() == 0) ++zeros;
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(zeros.load(), 1);
  }
}

TEST(ComRuntimeConcurrency, RemovingTheHookWaitsForARunningCallAndStopsNewOnes) {
  Notifier* object = newNotifier();
  object->AddRef();

  std::atomic<bool> inHook{false};
  std::atomic<bool> release{false};
  std::atomic<bool> hookAlive{true};
  std::atomic<int> callsAfterRemoval{0};
  std::atomic<bool> removed{false};
  object->setNotifyHook([&] {
    // A call that began before the removal returned is legitimate, so it counts as late only if
    // removed is already set on entry.
    if (removed.load()) ++callsAfterRemoval;
    inHook = true;
    while (!release.load()) std::this_thread::yield();
    // A call that outlived the removal would see this false.
    EXPECT_TRUE(hookAlive.load());
  });

  std::thread library([&] { object->notify(U"localhost", 0, nullptr); });
  while (!inHook.load()) std::this_thread::yield();

  std::atomic<bool> removalReturned{false};
  std::thread shutdown([&] {
    object->setNotifyHook({});
    removalReturned = true;
    removed = true;
    // Stands for the hook's captures being destroyed. If setNotifyHook returned early, this would
    // turn false during the 50 ms wait and the check inside the hook would fail.
    hookAlive = false;
  });
  // The removal must still be waiting while the call runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removalReturned.load());
  // Must come before the joins: the hook spins on this flag and the removal waits for the hook, so
  // joining first would hang.
  release = true;
  library.join();
  shutdown.join();
  EXPECT_TRUE(removalReturned.load());

  // Notifications after the removal reach nobody.
  std::vector<std::thread> late;
  for (int t = 0; t < 4; ++t) {
    late.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_EQ(object->notify(U"localhost", 0, nullptr), 0);
    });
  }
  for (std::thread& thread : late) thread.join();
  EXPECT_EQ(callsAfterRemoval.load(), 0);
  EXPECT_EQ(object->Release(), 0u);
}

TEST(ComRuntimeConcurrency, HookChangeUnderAStreamOfNotificationsLosesNone) {
  Notifier* object = newNotifier();
  object->AddRef();
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  object->setNotifyHook([&first] { ++first; });

  constexpr int kThreads = 4;
  constexpr int kNotifications = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kNotifications; ++i) object->notify(U"localhost", 0, nullptr);
    });
  }
  // Returns although notifications keep coming.
  object->setNotifyHook([&second] { ++second; });
  for (std::thread& thread : threads) thread.join();
  // Each notification must reach exactly one hook, so the sum is 4 * 2000 = 8000. How it splits
  // between the two depends on timing and is not checked.
  EXPECT_EQ(first.load() + second.load(), kThreads * kNotifications);
  object->setNotifyHook({});
  EXPECT_EQ(object->Release(), 0u);
}

}  // namespace
