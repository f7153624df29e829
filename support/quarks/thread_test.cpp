/*
 * Checks the worker-thread wrapper from both sides of the thread boundary. The entry function
 * observe records, on the new thread, the kernel's name for it, its scheduling and a run count;
 * the test joins and then compares these with what it asked for. Other tests use entries that
 * sleep or wait for a flag, to show what join, a refused start and destruction without a join do.
 */
#include "quarks/thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using nZUORSAS100::makePlatformStatus;
using nZUORSAS100::tStatus;
using zuorsa::Thread;

// Asks the kernel for the name of the calling thread, so it must run on the thread in question.
// getline drops the newline that ends the comm file.
std::string ownKernelName() {
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Only the counter is atomic. The other fields are plain and may be read only after join, which
// orders the thread's writes before the test's reads.
struct Observed {
  std::string kernelName;
  int policy = -1;
  int priority = -1;
  std::atomic<int> runs{0};
};

void observe(void* argument) {
  Observed* observed = static_cast<Observed*>(argument);
  observed->kernelName = ownKernelName();
  sched_param parameters{};
  pthread_getschedparam(pthread_self(), &observed->policy, &parameters);
  observed->priority = parameters.sched_priority;
  ++observed->runs;
}

TEST(ThreadTest, NamesItselfBeforeItsWork) {
  struct Case {
    const char* name;
    const char* kernelName;
  };
  // The first name has 22 characters and is cut to the 15 of "zusarn demotion"; the last has
  // exactly 15 and stays whole.
  for (Case c : {Case{"zusarn demotion thread", "zusarn demotion"}, Case{"short", "short"},
                 Case{"exactly15chars.", "exactly15chars."}}) {
    SCOPED_TRACE(c.name);
    Observed observed;
    tStatus status = makePlatformStatus();
    Thread thread;
    thread.start(&status, &observe, &observed, c.name);
    EXPECT_EQ(status.code, 0);
    // The flag is set by start and cleared by join, so it is true here even if the entry has
    // already returned.
    EXPECT_TRUE(thread.isRunning());
    EXPECT_TRUE(thread.isJoinable());
    thread.join();
    EXPECT_FALSE(thread.isRunning());
    EXPECT_FALSE(thread.isJoinable());
    EXPECT_EQ(observed.runs.load(), 1);
    EXPECT_EQ(observed.kernelName, c.kernelName);
    EXPECT_EQ(observed.policy, SCHED_OTHER);
    EXPECT_EQ(observed.priority, 0);
  }
}

TEST(ThreadTest, WithoutANameKeepsTheInheritedOne) {
  Observed observed;
  tStatus status = makePlatformStatus();
  Thread thread(&status, &observe, &observed, nullptr);
  ASSERT_EQ(status.code, 0);
  thread.join();
  // A new Linux thread takes the name of its creator, so the name is compared with that of the
  // thread running the test.
  EXPECT_EQ(observed.kernelName, ownKernelName());
}

TEST(ThreadTest, JoinWaitsForTheEntryToFinish) {
  std::atomic<bool> finished{false};
  tStatus status = makePlatformStatus();
  // The entry is a plain function pointer, so the lambda cannot capture and gets the flag through
  // its argument.
  Thread thread(
      &status,
      [](void* argument) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        static_cast<std::atomic<bool>*>(argument)->store(true);
      },
      &finished, "zusarn joiner");
  ASSERT_EQ(status.code, 0);
  thread.join();
  EXPECT_TRUE(finished.load());
}

TEST(ThreadTest, JoinIsHarmlessWhenNeverStartedOrAlreadyJoined) {
  Thread neverStarted;
  neverStarted.join();
  EXPECT_FALSE(neverStarted.isJoinable());

  Observed observed;
  tStatus status = makePlatformStatus();
  Thread thread(&status, &observe, &observed, "zusarn twice");
  thread.join();
  // The first join cleared joinable_, so this one returns before pthread_join, whose behaviour is
  // undefined for a handle already joined.
  thread.join();
  EXPECT_FALSE(thread.isRunning());
  EXPECT_EQ(observed.runs.load(), 1);
}

TEST(ThreadTest, StatusHoldingAnErrorStartsNothing) {
  Observed observed;
  tStatus status = makePlatformStatus();
  status.setCode(-52000, "zusarn", "earlier", 7);
  // start returns on the negative code before it creates anything, so the join below has nothing
  // to wait for.
  Thread thread(&status, &observe, &observed, "zusarn never");
  EXPECT_FALSE(thread.isRunning());
  EXPECT_FALSE(thread.isJoinable());
  EXPECT_EQ(status.code, -52000);
  EXPECT_STREQ(status.file, "earlier");
  thread.join();
  EXPECT_EQ(observed.runs.load(), 0);
}

TEST(ThreadTest, RefusesASecondStartAndANullEntry) {
  std::atomic<bool> release{false};
  auto waitForRelease = [](void* argument) {
    while (!static_cast<std::atomic<bool>*>(argument)->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  tStatus status = makePlatformStatus();
  Thread thread(&status, waitForRelease, &release, "zusarn first");
  ASSERT_EQ(status.code, 0);

  Observed observed;
  tStatus second = makePlatformStatus();
  // Refused because joinable_ is still set. Going on would overwrite the handle, and the first
  // thread could no longer be joined.
  thread.start(&second, &observe, &observed, "zusarn second");
  EXPECT_EQ(second.code, -52008);
  EXPECT_STREQ(second.component, "zusarn");
  EXPECT_STREQ(second.file, "quarks/thread");
  EXPECT_EQ(second.line, 738u);
  EXPECT_TRUE(thread.isJoinable());

  // Must come before the join: the first thread loops until it sees this flag.
  release = true;
  thread.join();
  EXPECT_EQ(observed.runs.load(), 0);

  Thread nullEntry;
  tStatus third = makePlatformStatus();
  // A null entry is caught by the same condition as a second start, hence the same code and line.
  nullEntry.start(&third, nullptr, nullptr, "zusarn null");
  EXPECT_EQ(third.code, -52008);
  EXPECT_EQ(third.line, 738u);
  EXPECT_FALSE(nullEntry.isJoinable());
}

TEST(ThreadTest, RestartsAfterJoin) {
  Observed observed;
  Thread thread;
  // join clears joinable_, which lets the same object start again; observed is shared by both
  // rounds, so its count ends at 2.
  for (int round = 0; round < 2; ++round) {
    tStatus status = makePlatformStatus();
    thread.start(&status, &observe, &observed, "zusarn again");
    ASSERT_EQ(status.code, 0);
    thread.join();
  }
  EXPECT_EQ(observed.runs.load(), 2);
}

// The thread reads nothing of its Thread object, so an owner that lets it go
// unjoined leaves no dangling access behind (ASan/TSan watch this).
TEST(ThreadTest, DestroyingAnUnjoinedThreadLetsItFinish) {
  // Static, so the captureless lambda can name it and it still exists should the detached thread
  // outlast this test.
  static std::atomic<bool> finished{false};
  {
    tStatus status = makePlatformStatus();
    Thread thread(
        &status,
        [](void*) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          finished = true;
        },
        nullptr, "zusarn orphan");
    ASSERT_EQ(status.code, 0);
  }
  // Leaving the block detached the thread, so it can no longer be joined and its end has to be
  // polled for.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!finished && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(finished.load());
}

}  // namespace
