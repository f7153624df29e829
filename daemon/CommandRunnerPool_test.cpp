// The pool with a counting builder: filling, last-in-first-out takes,
// refills, builders that fail in any way, and stopping while it fills.
#include "CommandRunnerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "APIv1Handler.h"

namespace {

using zusarn::APIv1Handler;
using zusarn::CommandRunnerPool;

// Drives the handler pool with a builder that numbers its calls and can be told which of them
// throw. The filler works in the background, so the tests poll its progress through waitFor()
// before they assert, and compare the handlers they take with the order of building. The builder's
// lambda points back at the CountingBuilder, which each test therefore declares before the pool,
// so that it outlives the filler thread.
constexpr std::chrono::seconds kBound{20};

bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // The condition is tested before the deadline, so one that already holds returns at once. One
  // that never holds gives false after kBound instead of hanging the test.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Builds real session handlers and remembers them in build order; the calls
// listed in `failures` (1-based) throw instead.
struct CountingBuilder {
  std::mutex mutex;
  std::vector<APIv1Handler*> built;
  std::vector<int> failures;
  int calls = 0;
  bool throwNonStd = false;

  CommandRunnerPool::Builder builder() {
    return [this] {
      int call;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Failing calls are numbered too: with failures = {4}, calls 1 to 3 build, call 4 throws
        // and call 5 builds again.
        call = ++calls;
        for (int failing : failures) {
          if (failing == call) {
            if (throwNonStd) throw 42;
            throw std::runtime_error("no handler");
          }
        }
      }
      // Built without the lock, so other threads can count and build meanwhile.
      auto handler = zusarn::makeAPIv1Handler(false);
      std::lock_guard<std::mutex> lock(mutex);
      built.push_back(handler.get());
      return handler;
    };
  }
  int callsSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  size_t builtCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return built.size();
  }
};

TEST(CommandRunnerPool, FillsToCapacityHandsOutTheNewestAndRefills) {
  CountingBuilder counting;
  CommandRunnerPool pool(counting.builder());
  pool.start();
  ASSERT_TRUE(waitFor([&] { return pool.readyCount() == CommandRunnerPool::kCapacity; }));
  std::shared_ptr<APIv1Handler> taken = pool.take();
  {
    std::lock_guard<std::mutex> lock(counting.mutex);
    // Ten builds fill slots 0 to 9 and take() hands out slot 9, the tenth handler built. The lock
    // is needed because that take has already woken the filler, which may be appending to the
    // list.
    EXPECT_EQ(taken.get(), counting.built[CommandRunnerPool::kCapacity - 1]);
  }
  ASSERT_TRUE(waitFor([&] { return counting.builtCount() == CommandRunnerPool::kCapacity + 1; }));
  // A separate wait, because the builder records a handler before the pool stores it.
  ASSERT_TRUE(waitFor([&] { return pool.readyCount() == CommandRunnerPool::kCapacity; }));
  pool.stop();
  EXPECT_EQ(pool.readyCount(), 0u);
}

TEST(CommandRunnerPool, WithoutAFillerTakeBuildsOnTheCallingThread) {
  CountingBuilder counting;
  CommandRunnerPool pool(counting.builder());
  // start() was never called, so no slot is ever filled and take() falls through to build().
  EXPECT_NE(pool.take(), nullptr);
  EXPECT_NE(pool.take(), nullptr);
  EXPECT_EQ(counting.builtCount(), 2u);
  EXPECT_EQ(pool.readyCount(), 0u);
}

// A failing build ends only that round, whatever it throws; the next take
// wakes the filler again.
TEST(CommandRunnerPool, FailedBuildEndsTheRoundAndTheNextTakeRefills) {
  for (bool nonStd : {false, true}) {
    SCOPED_TRACE(nonStd ? "non-std exception" : "std::exception");
    CountingBuilder counting;
    counting.failures = {4};
    counting.throwNonStd = nonStd;
    CommandRunnerPool pool(counting.builder());
    pool.start();
    ASSERT_TRUE(waitFor([&] { return counting.callsSoFar() >= 4; }));
    ASSERT_TRUE(waitFor([&] { return pool.readyCount() == 3; }));
    EXPECT_NE(pool.take(), nullptr);
    // The take leaves 2 ready and wakes the filler; calls 5 to 12 add the 8 missing handlers.
    ASSERT_TRUE(waitFor([&] { return pool.readyCount() == CommandRunnerPool::kCapacity; }));
    pool.stop();
  }
}

// Under ThreadSanitizer: takes from several threads race the filler.
TEST(CommandRunnerPool, ConcurrentTakesWhileStoppingLeaveNothingBehind) {
  CountingBuilder counting;
  auto pool = std::make_unique<CommandRunnerPool>(counting.builder());
  pool->start();
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        if (pool->take()) ++taken;
      }
    });
  }
  for (std::thread& taker : takers) taker.join();
  pool->stop();
  // 4 threads x 15 takes = 60. A take that finds the pool empty builds its own handler, so none
  // comes back null.
  EXPECT_EQ(taken.load(), 60);
  EXPECT_EQ(pool->readyCount(), 0u);
  // The destructor calls stop() a second time, which must not join the filler again.
  pool.reset();
}

}  // namespace
