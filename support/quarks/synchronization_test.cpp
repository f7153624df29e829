/*
 * Exercises the mutex, its guard, the event and the condition-clock and deadline helpers with real
 * threads and real clocks. Failed operations are identified by the code, unit and line they leave
 * in a status, so the numbers expected here have to move together with the header's location
 * constants. Blocking behaviour is shown by short sleeps that give another thread time to reach
 * its wait, followed by a check that it has not yet got through. Results that worker threads write
 * are read through atomics or after a join.
 */
#include "quarks/synchronization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using nZUORSAS100::makePlatformStatus;
using nZUORSAS100::tStatus;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using zuorsa::Event;
using zuorsa::Mutex;
using zuorsa::MutexGuard;

// Bounds that only catch a hang, never a slow machine.
constexpr auto kHangBound = std::chrono::seconds(10);

// The component comes from ZU_COMPONENT, so this holds only in a target that defines it as
// "zusarn". The line tells apart failures that share a code, such as the two kinds of timeout.
void expectStatus(const tStatus& status, int64_t code, uint64_t line) {
  EXPECT_EQ(status.code, code);
  EXPECT_STREQ(status.component, "zusarn");
  EXPECT_STREQ(status.file, "quarks/synchronization");
  EXPECT_EQ(status.line, line);
}

bool allZero(const void* bytes, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Waits (bounded) until `done` holds; false when it never did.
template <typename Predicate>
bool eventually(Predicate done) {
  // The predicate runs before the clock is looked at, so a condition that already holds returns
  // without a sleep.
  auto until = steady_clock::now() + kHangBound;
  while (!done()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(MutexTest, AttributesAreRecursiveWithPriorityInheritance) {
  pthread_mutexattr_t attributes;
  ASSERT_EQ(Mutex::prepareAttributes(&attributes), 0);
  int type = -1;
  int protocol = -1;
  EXPECT_EQ(pthread_mutexattr_gettype(&attributes, &type), 0);
  EXPECT_EQ(pthread_mutexattr_getprotocol(&attributes, &protocol), 0);
  EXPECT_EQ(type, PTHREAD_MUTEX_RECURSIVE);
  EXPECT_EQ(protocol, PTHREAD_PRIO_INHERIT);
  pthread_mutexattr_destroy(&attributes);
}

TEST(MutexTest, OwnerRelocksAndOthersWaitForTheLastUnlock) {
  tStatus status = makePlatformStatus();
  Mutex mutex(&status);
  ASSERT_TRUE(mutex.isInitialised());
  EXPECT_EQ(status.code, 0);

  std::atomic<bool> otherHolds{false};
  // Declared outside both guard scopes because the thread can finish only after the outer guard
  // has unlocked; joining it any earlier would deadlock.
  std::thread other;
  {
    MutexGuard outer(mutex);
    {
      MutexGuard inner(mutex);
      other = std::thread([&] {
        MutexGuard lock(mutex);
        otherHolds = true;
      });
    }
    // One unlock of two: the other thread must still be shut out.
    std::this_thread::sleep_for(milliseconds(50));
    // A non-fatal check, since returning from here would destroy a joinable std::thread and
    // terminate the process.
    EXPECT_FALSE(otherHolds.load());
  }
  EXPECT_TRUE(eventually([&] { return otherHolds.load(); }));
  other.join();
}

TEST(MutexTest, StatusHoldingAnErrorLeavesTheMutexZeroed) {
  tStatus status = makePlatformStatus();
  status.setCode(-52000, "zusarn", "earlier", 7);
  alignas(Mutex) unsigned char storage[sizeof(Mutex)];
  // The non-zero fill proves that the constructor itself writes the zeros, even when it gives up
  // early.
  std::memset(storage, 0xAA, sizeof(storage));
  Mutex* mutex = new (storage) Mutex(&status);
  EXPECT_FALSE(mutex->isInitialised());
  // Looks at the start of the storage, which relies on the pthread mutex being the first member of
  // Mutex.
  EXPECT_TRUE(allZero(storage, sizeof(pthread_mutex_t)));
  EXPECT_EQ(status.code, -52000);
  EXPECT_STREQ(status.file, "earlier");
  EXPECT_EQ(status.line, 7u);
  // Placement new needs an explicit destructor call. With construction refused it must return
  // before pthread_mutex_destroy, as there is no initialised mutex to destroy.
  mutex->~Mutex();
  EXPECT_TRUE(allZero(storage, sizeof(pthread_mutex_t)));
}

TEST(MutexTest, WarningDoesNotStopConstruction) {
  tStatus status = makePlatformStatus();
  // Only negative codes count as errors, so a positive one lets construction go on and is left in
  // place by its success.
  status.setCode(52001, "zusarn", "earlier", 7);
  Mutex mutex(&status);
  EXPECT_TRUE(mutex.isInitialised());
  EXPECT_EQ(status.code, 52001);
}

// One event set-up and the results of two zero-length waits in a row. The second result shows
// whether the first wait consumed the signal.
struct ZeroWaitCase {
  const char* name;
  bool autoReset;
  bool initiallySignalled;
  bool setFirst;
  bool firstSucceeds;
  bool secondSucceeds;
};

// Printed as its label, so that the test names stay the same from build to build.
void PrintTo(const ZeroWaitCase& c, std::ostream* out) { *out << c.name; }

class EventZeroWaitTest : public ::testing::TestWithParam<ZeroWaitCase> {};

TEST_P(EventZeroWaitTest, TestsWithoutBlocking) {
  const ZeroWaitCase& c = GetParam();
  tStatus status = makePlatformStatus();
  Event event(&status, c.autoReset, c.initiallySignalled);
  ASSERT_TRUE(event.isValid());
  if (c.setFirst) event.set();

  bool expected[] = {c.firstSucceeds, c.secondSucceeds};
  for (bool succeeds : expected) {
    tStatus waitStatus = makePlatformStatus();
    auto started = steady_clock::now();
    EXPECT_EQ(event.wait(0, &waitStatus), succeeds);
    EXPECT_LT(steady_clock::now() - started, kHangBound);
    if (succeeds) {
      EXPECT_EQ(waitStatus.code, 0);
    } else {
      expectStatus(waitStatus, -52007, 2248);
    }
  }
}

// In "autoSignalled" the first wait clears the flag, so the second fails; in "manualSignalled"
// nothing clears it and both succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventZeroWaitTest,
    ::testing::Values(ZeroWaitCase{"autoUnsignalled", true, false, false, false, false},
                      ZeroWaitCase{"autoSignalled", true, true, false, true, false},
                      ZeroWaitCase{"autoSetBeforeWait", true, false, true, true, false},
                      ZeroWaitCase{"manualUnsignalled", false, false, false, false, false},
                      ZeroWaitCase{"manualSignalled", false, true, false, true, true},
                      ZeroWaitCase{"manualSetBeforeWait", false, false, true, true, true}),
    [](const ::testing::TestParamInfo<ZeroWaitCase>& info) {
      return std::string(info.param.name);
    });

TEST(EventTest, SetBeforeATimedWaitIsKept) {
  tStatus status = makePlatformStatus();
  Event event(&status, true, false);
  event.set();
  auto started = steady_clock::now();
  // The wait length of 60 s exceeds the 10 s bound, so a signal that was lost would show up in the
  // elapsed time too.
  EXPECT_TRUE(event.wait(60000, &status));
  EXPECT_LT(steady_clock::now() - started, kHangBound);
  EXPECT_EQ(status.code, 0);
  EXPECT_FALSE(event.wait(0, &status));
}

TEST(EventTest, TimedWaitFailsAfterAtLeastItsLength) {
  tStatus status = makePlatformStatus();
  Event event(&status, true, false);
  tStatus waitStatus = makePlatformStatus();
  auto started = steady_clock::now();
  // The start time is taken before the call computes its deadline, so the measured time cannot
  // come out shorter than the wait.
  EXPECT_FALSE(event.wait(100, &waitStatus));
  auto waited = steady_clock::now() - started;
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_LT(waited, kHangBound);
  expectStatus(waitStatus, -52007, 2215);
}

TEST(EventTest, InfiniteWaitReturnsOnlyAfterSet) {
  tStatus status = makePlatformStatus();
  Event event(&status, true, false);
  std::atomic<bool> returned{false};
  tStatus waitStatus = makePlatformStatus();
  std::thread waiter([&] {
    EXPECT_TRUE(event.wait(Event::kInfinite, &waitStatus));
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(returned.load());
  event.set();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(waitStatus.code, 0);
  // The waiter consumed the signal.
  EXPECT_FALSE(event.wait(0, &status));
}

TEST(EventTest, TimedWaitWakesOnSetFromAnotherThread) {
  tStatus status = makePlatformStatus();
  Event event(&status, true, false);
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    event.set();
  });
  tStatus waitStatus = makePlatformStatus();
  // Passes whichever thread gets there first: a set() that precedes the wait stays recorded in the
  // event's flag.
  EXPECT_TRUE(event.wait(60000, &waitStatus));
  EXPECT_EQ(waitStatus.code, 0);
  setter.join();
}

TEST(EventTest, ManualResetWakesEveryWaiterAndStaysSignalled) {
  tStatus status = makePlatformStatus();
  Event event(&status, false, false);
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      tStatus waitStatus = makePlatformStatus();
      if (event.wait(60000, &waitStatus)) ++woken;
    });
  }
  // Makes it likely that the waiters are already blocked and need the broadcast. One that arrives
  // late still succeeds, because the event stays signalled.
  std::this_thread::sleep_for(milliseconds(50));
  event.set();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_TRUE(event.wait(0, &status));
  EXPECT_EQ(status.code, 0);
}

TEST(EventTest, AutoResetReleasesOneWaiterPerSet) {
  tStatus status = makePlatformStatus();
  Event event(&status, true, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      tStatus waitStatus = makePlatformStatus();
      if (event.wait(60000, &waitStatus)) ++woken;
    });
  }
  std::this_thread::sleep_for(milliseconds(50));
  event.set();
  ASSERT_TRUE(eventually([&] { return woken.load() >= 1; }));
  // Gives a wrongly released second waiter time to be counted.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(woken.load(), 1);
  // Must follow the first waiter's wake-up. The signal is a flag and not a count, so two sets
  // before a wait consumes one would release a single waiter.
  event.set();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_FALSE(event.wait(0, &status));
}

TEST(EventTest, StatusHoldingAnErrorLeavesAnInvalidEventThatRefusesWaits) {
  tStatus status = makePlatformStatus();
  status.setCode(-52000, "zusarn", "earlier", 7);
  // Asks for an initially signalled event, so the refused wait below can only come from its
  // invalid state.
  Event event(&status, true, true);
  EXPECT_FALSE(event.isValid());
  EXPECT_EQ(status.code, -52000);
  EXPECT_STREQ(status.file, "earlier");

  // Has to return before taking the internal mutex, which was left uninitialised by the same error
  // status.
  event.set();
  tStatus waitStatus = makePlatformStatus();
  EXPECT_FALSE(event.wait(0, &waitStatus));
  expectStatus(waitStatus, -52003, 2190);
}

TEST(EventTest, NullStatusIsAllowed) {
  Event event(nullptr, true, false);
  ASSERT_TRUE(event.isValid());
  // With no status to fill, the return value is the only sign of the timeout.
  EXPECT_FALSE(event.wait(0, nullptr));
  event.set();
  EXPECT_TRUE(event.wait(0, nullptr));
}

TEST(ConditionClockTest, FallbackClockIsTheOneTheDeadlineUses) {
  struct Case {
    clockid_t wanted;
    clockid_t expectedUsed;
  };
  // The CPU-time clock is refused for condition variables, which forces the
  // default-attribute path.
  for (Case c :
       {Case{CLOCK_MONOTONIC, CLOCK_MONOTONIC}, Case{CLOCK_PROCESS_CPUTIME_ID, CLOCK_REALTIME}}) {
    SCOPED_TRACE(c.wanted);
    pthread_cond_t condition;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    clockid_t used = -1;
    ASSERT_EQ(zuorsa::detail::initConditionVariable(&condition, c.wanted, &used), 0);
    EXPECT_EQ(used, c.expectedUsed);

    // A deadline read on another clock than the condition's would end this
    // wait at once (or never).
    timespec deadline;
    ASSERT_TRUE(zuorsa::detail::deadlineAfter(used, 50, &deadline));
    pthread_mutex_lock(&mutex);
    auto started = steady_clock::now();
    int result = 0;
    // A condition wait may wake spuriously with result 0, so it is repeated against the same
    // absolute deadline until it reports something else.
    do {
      result = pthread_cond_timedwait(&condition, &mutex, &deadline);
    } while (result == 0);
    auto waited = steady_clock::now() - started;
    pthread_mutex_unlock(&mutex);
    EXPECT_EQ(result, ETIMEDOUT);
    EXPECT_GE(waited, milliseconds(50));
    EXPECT_LT(waited, kHangBound);
    pthread_cond_destroy(&condition);
  }
}

TEST(DeadlineTest, MillisecondsCarryIntoSecondsWithoutOverflow) {
  struct Case {
    timespec start;
    uint32_t milliseconds;
    timespec expected;
  };
  // Row two: 999999999 + 1000000 ns is 1000999999, which carries one second and leaves 999999. For
  // 0xFFFFFFFE the split is 4294967 s and 294 ms; the nanoseconds reach 1293999999, so one more
  // second carries and 293999999 remain. The last row tests the arithmetic alone, because
  // Event::wait treats that value as infinite and computes no deadline.
  const Case cases[] = {
      {{0, 0}, 0, {0, 0}},
      {{5, 999999999}, 1, {6, 999999}},
      {{5, 500000000}, 500, {6, 0}},
      {{7, 999999999}, 999, {8, 998999999}},
      {{100, 999999999}, 0xFFFFFFFE, {100 + 4294967 + 1, 293999999}},
      {{100, 999999999}, 0xFFFFFFFF, {100 + 4294967 + 1, 294999999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    timespec time = c.start;
    zuorsa::detail::addMilliseconds(&time, c.milliseconds);
    EXPECT_EQ(time.tv_sec, c.expected.tv_sec);
    EXPECT_EQ(time.tv_nsec, c.expected.tv_nsec);
  }
}

}  // namespace
