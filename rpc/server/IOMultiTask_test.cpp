/*
 * Tests a worker's task set and its controller's queue without calling run: the test thread takes
 * the leader lock and plays the leader itself. Posted callables wait in the controller until
 * handle runs them under that lock. The fixture gives each test a fresh worker whose only task is
 * the controller.
 */
#include "server/IOMultiTask.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <thrift/TOutput.h>

namespace {

using apache::thrift::concurrency::SingleTaskThreadPool;
using apache::thrift::server::IOMultiTask;
using apache::thrift::server::IOTask;
using apache::thrift::server::IOTaskController;
using apache::thrift::server::UniqueGuard;

bool readable(int fd) {
  // The zero time-out makes this a check of the present state, never a wait.
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

class IdleTask : public IOTask {
 public:
  // No descriptor and no buffered data: this task is only there to be added, counted and removed.
  int getFD() override { return -1; }
  void handle(UniqueGuard&) override {}
  bool hasBufferedData() override { return false; }
};

class WorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  }
  void SetUp() override {
    worker_ = std::make_shared<IOMultiTask>(&pool_, 50);
    controller_ = std::make_shared<IOTaskController>(1);
    worker_->addIOTask(controller_);
  }
  void handleController() {
    UniqueGuard guard(worker_->leaderMutex());
    controller_->handle(guard);
    EXPECT_FALSE(guard.locked());
  }

  // Declared before the worker, so destroyed after it; the worker was given a raw pointer to it.
  SingleTaskThreadPool pool_;
  std::shared_ptr<IOMultiTask> worker_;
  std::shared_ptr<IOTaskController> controller_;
};

TEST_F(WorkerTest, QueuedChangesRunInOrderWhateverTheWakeUps) {
  std::vector<std::string> ran;
  controller_->post([&](UniqueGuard&) { ran.push_back("first"); });
  controller_->post([&](UniqueGuard&) { throw std::runtime_error("broken change"); });
  controller_->post([&](UniqueGuard&) { ran.push_back("third"); });
  ASSERT_TRUE(readable(controller_->getFD()));
  handleController();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
  // Surplus wake-ups find an empty queue.
  EXPECT_TRUE(readable(controller_->getFD()));
  // Three posts left three wake-ups, but the first handle ran the whole queue; these two calls use
  // up the rest.
  handleController();
  handleController();
  EXPECT_FALSE(readable(controller_->getFD()));
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(WorkerTest, TaskCountBoundsPlacementAndMovesOnlyWhenAsked) {
  // The count starts at 1 and is compared before it grows: 1 and 2 are not above 2, so it reaches
  // 3, and only then is a post refused.
  for (uint64_t expected : {2u, 3u}) {
    ASSERT_TRUE(controller_->postIfRoom([](UniqueGuard&) {}, 2));
    EXPECT_EQ(controller_->taskCount(), expected);
  }
  EXPECT_FALSE(controller_->postIfRoom([](UniqueGuard&) {}, 2));
  controller_->post([](UniqueGuard&) {});
  EXPECT_EQ(controller_->taskCount(), 3u);
  controller_->adjustTaskCount(-1);
  EXPECT_EQ(controller_->taskCount(), 2u);
}

TEST_F(WorkerTest, RemovingAGoneTaskChangesNothing) {
  auto a = std::make_shared<IdleTask>();
  auto b = std::make_shared<IdleTask>();
  UniqueGuard guard(worker_->leaderMutex());
  worker_->addIOTask(a);
  worker_->addIOTask(b);
  ASSERT_EQ(worker_->taskCount(), 3u);
  worker_->removeIOTask(a.get());
  EXPECT_EQ(worker_->taskCount(), 2u);
  worker_->removeIOTask(a.get());
  EXPECT_EQ(worker_->taskCount(), 2u);
  worker_->shutdown();
  EXPECT_TRUE(worker_->stopped());
  EXPECT_EQ(worker_->taskCount(), 0u);
  // Only the local pointer is left, so shutdown has dropped the worker's references.
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
}

}  // namespace
