// Notifications: from the file watcher on edits, renames and removal, from
// the test control, and the synchronous removal of the handler while
// notifications run on other threads or from inside one.
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/describedSystem.h"

namespace {

using namespace sysapi_test;
using namespace std::chrono_literals;

const char kOneDevice[] =
    R"({"devices": [{"deviceName": "D1", "adaptor": "a.so", "terminals": []}]})";
const char kTwoDevices[] = R"({"devices": [{"deviceName": "D1", "adaptor": "a.so", "terminals": []},
                                           {"deviceName": "D2", "adaptor": "a.so", "terminals": []}]})";

// Polls, because some conditions have no notification of their own; only a hang fails it.
template <class Condition>
bool eventually(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

size_t deviceCount(IqoSysFramework* framework) {
  Ref<IqoSysEnumerator> enumerator;
  // A failed enumeration counts as 0 devices, the same as an empty system.
  if (framework->enumerate(kLocalhost, enumerator.out()) != zusys::kOk) return 0;
  size_t count = 0;
  // out() releases the item held before next fills the slot again, so the loop holds one reference
  // at a time and the destructor drops the last.
  Ref<IqoSysItem> item;
  while (enumerator->next(1, item.out(), nullptr) == zusys::kOk) ++count;
  return count;
}

// The handler and file are members, so they outlive the frameworks that test bodies hold as
// locals. A framework can therefore still release its handler when it ends.
class ZusysapiNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rules are process-wide and would otherwise carry over from an earlier test.
    zusysapi_test_reset();
    file.write(kOneDevice);
  }
  void TearDown() override {
    // Polled, since a watcher thread may give back its last references a little after the test
    // body ends.
    EXPECT_TRUE(eventually([] { return zusysapi_test_liveObjects() == 0; }));
  }

  void registerHandler(IqoSysFramework* framework) {
    ASSERT_EQ(framework->setNotificationHandler(kLocalhost, &handler, 0), zusys::kOk);
  }
  void removeHandler(IqoSysFramework* framework) {
    ASSERT_EQ(framework->setNotificationHandler(kLocalhost, nullptr, 0), zusys::kOk);
  }

  DescriptionFile file;
  CountingHandler handler;
};

TEST_F(ZusysapiNotificationTest, RegistrationHoldsOneReferenceUntilRemovedReplacedOrReleased) {
  Ref<IqoSysFramework> framework = instantiate();
  registerHandler(framework.get());
  EXPECT_EQ(handler.references, 1);
  // Whatever references are taken and given back on the way, the net count for one registration
  // has to stay 1.
  registerHandler(framework.get());
  EXPECT_EQ(handler.references, 1) << "registering the same handler again";
  removeHandler(framework.get());
  EXPECT_EQ(handler.references, 0);
  // Removing when no handler is set must succeed too; the helper asserts kOk.
  removeHandler(framework.get());

  CountingHandler replacement;
  registerHandler(framework.get());
  ASSERT_EQ(framework->setNotificationHandler(kLocalhost, &replacement, 0), zusys::kOk);
  EXPECT_EQ(handler.references, 0);
  EXPECT_EQ(replacement.references, 1);
  // One delivery in total shows that the replaced handler is no longer reached, which the two call
  // counts then confirm.
  EXPECT_EQ(zusysapi_test_fireNotifications(1), 1);
  EXPECT_EQ(replacement.callCount(), 1);
  EXPECT_EQ(handler.callCount(), 0);

  framework.reset();
  EXPECT_EQ(replacement.references, 0) << "the framework's end releases its handler";
  EXPECT_EQ(zusysapi_test_fireNotifications(1), 0);
}

TEST_F(ZusysapiNotificationTest, TestControlNotifiesEveryFrameworkOnTheCallingThread) {
  CountingHandler other;  // outlives the frameworks that hold it
  Ref<IqoSysFramework> first = instantiate();
  Ref<IqoSysFramework> second = instantiate();
  Ref<IqoSysFramework> withoutHandler = instantiate();
  registerHandler(first.get());
  ASSERT_EQ(second->setNotificationHandler(kLocalhost, &other, 0), zusys::kOk);
  const std::thread::id caller = std::this_thread::get_id();
  bool onCaller = true;
  handler.onNotify = [&] { onCaller = onCaller && std::this_thread::get_id() == caller; };

  // Three rounds over two handlers make 6; the framework without a handler is visited but adds
  // nothing.
  EXPECT_EQ(zusysapi_test_fireNotifications(3), 6);
  EXPECT_EQ(handler.callCount(), 3);
  EXPECT_EQ(other.callCount(), 3);
  EXPECT_TRUE(onCaller);
  EXPECT_EQ(handler.references, 1) << "a delivery gives back the reference it takes";
  EXPECT_EQ(zusysapi_test_fireNotifications(0), 0);
}

TEST_F(ZusysapiNotificationTest, FileChangesNotifyFromTheWatcherThread) {
  // Declared before the framework and so destroyed after it, as the framework may still hold it at
  // the end of the test.
  CountingHandler probe;
  Ref<IqoSysFramework> framework = instantiate();
  const std::thread::id testThread = std::this_thread::get_id();
  std::atomic<bool> notifiedOnTestThread{false};
  // Set before registration: onNotify has no lock, and the watcher thread may call it as soon as
  // the handler is registered.
  handler.onNotify = [&] {
    if (std::this_thread::get_id() == testThread) notifiedOnTestThread = true;
  };
  registerHandler(framework.get());
  EXPECT_EQ(deviceCount(framework.get()), 1u);

  struct Step {
    const char* what;
    std::function<void()> change;
    size_t devicesAfter;
  };
  // The steps build on each other, and each leaves a different device count than the one before
  // (1, then 2, 1, 0, 2), so a stale reading cannot pass for the new one.
  const Step steps[] = {
      {"edit in place", [&] { file.write(kTwoDevices); }, 2},
      {"rename over the file", [&] { file.replace(kOneDevice); }, 1},
      {"removal", [&] { file.remove(); }, 0},
      {"a new file", [&] { file.write(kTwoDevices); }, 2},
  };
  int expected = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Taken before the change, because the notification may arrive before change() returns. One
    // edit can notify more than once, as writing in place truncates first, so the wait asks for at
    // least one more call and not for an exact number.
    const int before = handler.callCount();
    step.change();
    ASSERT_TRUE(handler.waitForCalls(before + 1));
    expected = before + 1;
    // A creation is reported before the content is written.
    EXPECT_TRUE(eventually([&] { return deviceCount(framework.get()) == step.devicesAfter; }));
  }
  EXPECT_GE(handler.callCount(), expected);
  EXPECT_FALSE(notifiedOnTestThread);

  removeHandler(framework.get());
  // Removal is synchronous, so this count is final and any later rise is an error.
  const int atRemoval = handler.callCount();
  file.write(kOneDevice);
  file.replace(kTwoDevices);
  EXPECT_EQ(zusysapi_test_fireNotifications(1), 0);
  // The watcher handles events in order, so once a new handler hears of a
  // later edit, the earlier ones have passed the removed handler by.
  ASSERT_EQ(framework->setNotificationHandler(kLocalhost, &probe, 0), zusys::kOk);
  file.write(kOneDevice);
  ASSERT_TRUE(probe.waitForCalls(1));
  EXPECT_EQ(handler.callCount(), atRemoval);
}

TEST_F(ZusysapiNotificationTest, RemovalWaitsForTheNotificationInProgress) {
  Ref<IqoSysFramework> framework = instantiate();
  // entered tells the test that the handler is running, and mayReturn keeps it there. A promise
  // can be set only once, so this test fires a single notification and leaves the file alone.
  std::promise<void> entered, mayReturn;
  std::shared_future<void> mayReturnFuture = mayReturn.get_future().share();
  handler.onNotify = [&] {
    entered.set_value();
    mayReturnFuture.wait();
  };
  registerHandler(framework.get());
  // The test control delivers on its calling thread, which the handler blocks, so it needs a
  // thread of its own.
  std::thread notifier([] { zusysapi_test_fireNotifications(1); });
  entered.get_future().wait();

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    framework->setNotificationHandler(kLocalhost, nullptr, 0);
    removed = true;
  });
  // Gives a removal that does not wait the time to return. A slow machine can only hide such a
  // fault, not make a correct removal fail.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(removed) << "removal returned while the handler still ran";
  // Must come before the joins: the notifier waits for it in the handler, and the remover waits
  // for the notifier.
  mayReturn.set_value();
  remover.join();
  notifier.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(handler.inside, 0);
  EXPECT_EQ(handler.references, 0);
}

TEST_F(ZusysapiNotificationTest, AHandlerThatThrowsStillEndsItsNotification) {
  Ref<IqoSysFramework> framework = instantiate();
  // The throw leaves notify before it counts the call, so callCount stays 0 and waitForCalls is of
  // no use here. The guard in notify still lowers inside while the stack unwinds.
  handler.onNotify = [] { throw std::runtime_error("handler fault"); };
  registerHandler(framework.get());
  // Both deliveries count although the handler threw, so the first exception neither reaches the
  // caller nor ends the registration.
  EXPECT_EQ(zusysapi_test_fireNotifications(2), 2);
  // Lets the watcher thread meet the throwing handler as well; an exception that escaped there
  // would end the process.
  file.replace(kTwoDevices);
  removeHandler(framework.get());
  EXPECT_EQ(handler.inside, 0);
  EXPECT_EQ(handler.references, 0);
}

TEST_F(ZusysapiNotificationTest, RemovalFromInsideANotificationReturnsAndStopsTheNextOnes) {
  struct Case {
    const char* what;
    bool fromWatcher;
  };
  for (const Case& c : {Case{"test control", false}, Case{"watcher thread", true}}) {
    SCOPED_TRACE(c.what);
    CountingHandler selfRemoving;
    Ref<IqoSysFramework> framework = instantiate();
    selfRemoving.onNotify = [&] {
      // This runs inside the notification that a removal normally waits for, so it has to
      // recognise its own thread or it would never return.
      EXPECT_EQ(framework->setNotificationHandler(kLocalhost, nullptr, 0), zusys::kOk);
    };
    ASSERT_EQ(framework->setNotificationHandler(kLocalhost, &selfRemoving, 0), zusys::kOk);
    if (c.fromWatcher) {
      file.replace(kTwoDevices);
      ASSERT_TRUE(selfRemoving.waitForCalls(1));
    } else {
      EXPECT_EQ(zusysapi_test_fireNotifications(1), 1);
    }
    // waitForCalls can wake while notify is still returning, and the delivery gives its reference
    // back only after that, so the count is polled.
    EXPECT_TRUE(eventually([&] { return selfRemoving.references == 0; }));
    EXPECT_EQ(zusysapi_test_fireNotifications(2), 0);
    EXPECT_EQ(selfRemoving.callCount(), 1);
  }
}

TEST_F(ZusysapiNotificationTest, TheLastReleaseFromInsideAWatcherNotificationEndsTheFramework) {
  Ref<IqoSysFramework> framework = instantiate();
  // Drops the only reference on the watcher's own thread, so the framework ends within its own
  // notification. The call is counted only after onNotify returns; once the wait below succeeds,
  // the Ref is empty and its destructor has nothing left to release.
  handler.onNotify = [&] { framework.reset(); };
  registerHandler(framework.get());
  file.replace(kTwoDevices);
  ASSERT_TRUE(handler.waitForCalls(1));
  EXPECT_TRUE(eventually([&] { return handler.references == 0; }));
  EXPECT_TRUE(eventually([] { return zusysapi_test_liveObjects() == 0; }));
}

TEST_F(ZusysapiNotificationTest, RemovalUnderANotificationStormLeavesNoneRunningOrStarting) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CountingHandler stormed;
    // Yielding inside the handler makes it likelier that the removal meets a running notification.
    stormed.onNotify = [] { std::this_thread::yield(); };
    Ref<IqoSysFramework> framework = instantiate();
    ASSERT_EQ(framework->setNotificationHandler(kLocalhost, &stormed, 0), zusys::kOk);

    std::atomic<bool> stop{false};
    std::vector<std::thread> storm;
    for (int i = 0; i < 4; ++i) {
      storm.emplace_back([&] {
        while (!stop) zusysapi_test_fireNotifications(1);
      });
    }
    // File edits add the watcher thread to the four firing threads, so both ways of delivery race
    // with the removal.
    storm.emplace_back([&] {
      for (int i = 0; i < 5 && !stop; ++i) file.write(i % 2 ? kOneDevice : kTwoDevices);
    });
    // Waits until the storm is well under way; otherwise the removal might come before the first
    // notification.
    ASSERT_TRUE(stormed.waitForCalls(50));

    ASSERT_EQ(framework->setNotificationHandler(kLocalhost, nullptr, 0), zusys::kOk);
    // Checked at once and without polling, while the storm still runs: when removal returns, no
    // call may be inside and no reference held.
    EXPECT_EQ(stormed.inside, 0);
    EXPECT_EQ(stormed.references, 0);
    const int atRemoval = stormed.callCount();
    // The threads keep firing for a while after the removal, so that a notification wrongly
    // started late would raise the count checked below.
    std::this_thread::sleep_for(5ms);
    // The firing threads loop until this is set, so it has to precede the joins.
    stop = true;
    for (std::thread& t : storm) t.join();
    EXPECT_EQ(stormed.callCount(), atRemoval);
  }
}

}  // namespace
