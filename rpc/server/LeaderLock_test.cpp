/*
 * Runs LeaderLock with real threads and checks, through its gauges of current spinners and
 * sleepers and its running counts, how waiters got the lock. Outside the contention test, the test
 * thread takes the lock first, starts followers and polls until the gauges show them waiting as
 * expected. Only then does it release, so the final counts do not depend on how fast the threads
 * started.
 */
#include "server/LeaderLock.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using apache::thrift::concurrency::LeaderLock;

// Generous: only a hang should ever reach it.
constexpr auto kBound = 20s;
// Long enough that a spinner never gives up on its own within a test.
constexpr auto kEndlessSpin = std::chrono::nanoseconds(60s);

template <typename Predicate>
bool eventually(Predicate predicate) {
  // The predicate is tried before the clock is read, so a condition that holds on the first try
  // passes whatever the time.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Whether the thread is blocked in the kernel, as a futex wait leaves it.
bool blocked(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The thread name stands in parentheses and may itself contain spaces or ')', so the search runs
  // from the end: in "7 (a) b) S 1" the state letter is two past the last ')'. If the stat file
  // can't be opened, the line stays empty and the answer is false.
  const auto end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

TEST(LeaderLockTest, ExcludesUnderContentionWithAndWithoutSpinning) {
  for (auto spin : {std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(5us)}) {
    SCOPED_TRACE(spin.count());
    LeaderLock lock(spin);
    // A plain long: two holders at once could lose an increment and miss the total of 160000.
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < 20000; ++k) {
          lock.lock();
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++counter;
          // Some holders wait as a polling leader would.
          if ((k + t) % 64 == 0) {
            lock.beginWait();
            std::this_thread::yield();
            lock.endWait();
          }
          inside.fetch_sub(1);
          lock.unlock();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_EQ(lock.spinners(), 0);
    EXPECT_EQ(lock.sleepers(), 0);
  }
}

TEST(LeaderLockTest, ASpinningFollowerTakesTheReleaseWithoutAWakeUp) {
  LeaderLock lock(kEndlessSpin);
  lock.lock();
  std::atomic<bool> acquired{false};
  std::atomic<bool> letGo{false};
  std::thread follower([&] {
    lock.lock();
    acquired = true;
    while (!letGo.load()) std::this_thread::yield();
    lock.unlock();
  });
  // The first follower must be spinning before the second starts, or either of them could become
  // the spinner.
  ASSERT_TRUE(eventually([&] { return lock.spinners() == 1; }));
  // A second follower finds the spin taken and sleeps.
  std::atomic<pid_t> secondTid{0};
  std::thread second([&] {
    secondTid = static_cast<pid_t>(::syscall(SYS_gettid));
    lock.lock();
    lock.unlock();
  });
  ASSERT_TRUE(eventually([&] { return lock.sleepers() == 1 && blocked(secondTid.load()); }));
  lock.unlock();
  ASSERT_TRUE(eventually([&] { return acquired.load(); }));
  // The spinner took it; the sleeper was left asleep.
  EXPECT_EQ(lock.counts().spun, 1u);
  EXPECT_EQ(lock.counts().wakes, 0u);
  // The follower keeps the lock until letGo is set, so the second one cannot have moved on yet.
  EXPECT_EQ(lock.sleepers(), 1);
  // The spinner's own release, with nobody spinning, wakes the sleeper.
  letGo = true;
  follower.join();
  second.join();
  EXPECT_GE(lock.counts().wakes, 1u);
  EXPECT_EQ(lock.counts().sleeps, 1u);
}

TEST(LeaderLockTest, FollowersSleepWhileTheLeaderWaitsAndAreWokenByTheRelease) {
  LeaderLock lock(kEndlessSpin);
  lock.lock();
  // Called before the follower exists, so it meets a waiting leader from the start and sleeps
  // despite its 60 s spin allowance.
  lock.beginWait();
  std::thread follower([&] {
    lock.lock();
    lock.unlock();
  });
  ASSERT_TRUE(eventually([&] { return lock.sleepers() == 1; }));
  EXPECT_EQ(lock.spinners(), 0);
  lock.endWait();
  lock.unlock();
  follower.join();
  EXPECT_EQ(lock.counts().spun, 0u);
  EXPECT_GE(lock.counts().wakes, 1u);
}

TEST(LeaderLockTest, ASpinnerSleepsOnceTheLeaderBeginsToWait) {
  LeaderLock lock(kEndlessSpin);
  lock.lock();
  std::thread follower([&] {
    lock.lock();
    lock.unlock();
  });
  ASSERT_TRUE(eventually([&] { return lock.spinners() == 1; }));
  lock.beginWait();
  // eventually gives up after 20 s, well before the 60 s spin could run out, so only beginWait can
  // explain the move to sleep.
  ASSERT_TRUE(eventually([&] { return lock.sleepers() == 1 && lock.spinners() == 0; }));
  lock.endWait();
  lock.unlock();
  follower.join();
  EXPECT_EQ(lock.counts().spun, 0u);
}

TEST(LeaderLockTest, WithoutSpinningFollowersOnlySleep) {
  LeaderLock lock;
  lock.lock();
  std::thread follower([&] {
    lock.lock();
    lock.unlock();
  });
  ASSERT_TRUE(eventually([&] { return lock.sleepers() == 1; }));
  EXPECT_EQ(lock.spinners(), 0);
  lock.unlock();
  follower.join();
  EXPECT_EQ(lock.counts().spun, 0u);
}

}  // namespace
