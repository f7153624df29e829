/*
 * Tests how sessions share, release and reset adaptor wrappers through the registry, using fake
 * sessions, fake routes and test adaptors with call counters. A typical test adds a device to the
 * directory, acquires its wrapper for one or more sessions, and then compares wrapper pointers,
 * listener counts and the adaptor's created and destroyed sessions. Wrappers are shared pointers
 * held by the registry, by a session's routes object and by the test itself, so a test that counts
 * destroyed sessions drops its own references first.
 */
#include "AdaptorRegistry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adaptorHostHarness.h"
#include "status/exception.h"

namespace {

using namespace adaptorhost_testing;
namespace raw = zusarn::routingAdaptorWrapper;
namespace sysapi = zusarn::sysapi;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each session is paired with its own routes object, whose adaptors() holds the wrappers that
// session has acquired.
class AdaptorRegistryTest : public AdaptorHostTest {
 protected:
  std::shared_ptr<FakeSession> first = std::make_shared<FakeSession>();
  std::shared_ptr<FakeSession> second = std::make_shared<FakeSession>();
  std::shared_ptr<FakeSession> third = std::make_shared<FakeSession>();
  FakeRoutes firstRoutes, secondRoutes, thirdRoutes;
};

TEST_F(AdaptorRegistryTest, SessionsUsingOneDeviceShareOneAdaptorSession) {
  for (const char* name : {"testra_v3", "testra_v0"}) {
    SCOPED_TRACE(name);
    testadaptor::Control* adaptor = control(name);
    const std::string device = directory->add(name, "Shared");
    WrapperPtr a = raw::acquireAdaptorForDevice(firstRoutes.adaptors(), first.get(), device);
    WrapperPtr b = raw::acquireAdaptorForDevice(secondRoutes.adaptors(), second.get(), device);
    EXPECT_EQ(a, b);
    // Adding both counters keeps the check independent of the entry point through which an
    // adaptor's session was created.
    EXPECT_EQ(
        adaptor->createSessionCalls.load() + adaptor->createSessionWithDemotionFuncCalls.load(), 1);
    EXPECT_EQ(a->listenerCount(), 2u);
    EXPECT_EQ(raw::acquireAdaptorForDevice(firstRoutes.adaptors(), first.get(), device), a);
    EXPECT_EQ(a->listenerCount(), 2u) << "a second acquisition lists nobody again";
    // With the test's references gone and both sessions released below, the registry is the last
    // holder, which is what the zero destroySession count shows.
    a.reset();
    b.reset();
    raw::releaseAllAdaptors(first.get(), firstRoutes);
    raw::releaseAllAdaptors(second.get(), secondRoutes);
    EXPECT_EQ(sysapi::findAdaptor(device)->listenerCount(), 0u);
    EXPECT_EQ(adaptor->destroySessionCalls.load(), 0) << "the registry still holds it";
  }
  // Drops the last references to both wrappers, so the adaptors' live sessions must fall to zero
  // here.
  sysapi::deleteAdaptorRegistry();
  EXPECT_EQ(control("testra_v3")->liveSessions.load(), 0);
  EXPECT_EQ(control("testra_v0")->liveSessions.load(), 0);
}

TEST_F(AdaptorRegistryTest, AVersion1AdaptorIsNeverShared) {
  testadaptor::Control* adaptor = control("testra_v1");
  const std::string device = directory->add("testra_v1", "Single");
  WrapperPtr a = raw::acquireAdaptorForDevice(firstRoutes.adaptors(), first.get(), device);
  WrapperPtr b = raw::acquireAdaptorForDevice(secondRoutes.adaptors(), second.get(), device);
  EXPECT_NE(a, b);
  EXPECT_NE(a->session(), b->session());
  EXPECT_EQ(adaptor->createSessionCalls.load(), 2);
  EXPECT_EQ(sysapi::adaptorRegistry()->size(), 0u);
  // These references would keep the adaptor sessions open past the releases below, where each
  // release must destroy exactly one.
  a.reset();
  b.reset();
  raw::releaseAllAdaptors(first.get(), firstRoutes);
  EXPECT_EQ(adaptor->destroySessionCalls.load(), 1);
  raw::releaseAllAdaptors(second.get(), secondRoutes);
  EXPECT_EQ(adaptor->destroySessionCalls.load(), 2);
}

TEST_F(AdaptorRegistryTest, RemoveIfSameLeavesAnotherRegisteredWrapperAlone) {
  control("testra_v3");
  const std::string path = adaptorPath("testra_v3");
  WrapperPtr registered = sysapi::getAdaptor(path, "Dev1");
  // Made without the registry: it has the same device id as the registered wrapper but is another
  // object, so releasing it must leave the entry in place.
  WrapperPtr stranger = raw::RoutingAdaptorWrapper::create(path, "Dev1");
  sysapi::releaseAdaptor(stranger);
  EXPECT_EQ(sysapi::findAdaptor(registered->deviceId()), registered);
  sysapi::releaseAdaptor(registered);
  EXPECT_EQ(sysapi::findAdaptor(registered->deviceId()), nullptr);
  // The test still holds the old wrapper, so its address cannot be reused and the unequal pointers
  // prove that a new one was made.
  EXPECT_NE(sysapi::getAdaptor(path, "Dev1"), registered);
}

TEST_F(AdaptorRegistryTest, ACreationFailureEntersNothing) {
  testadaptor::Control* adaptor = control("testra_v3");
  adaptor->createSessionFailure.store(-1234);
  // The adaptor's own code must come through unchanged. Creation throws before getOrCreate reaches
  // its second lookup, so the table stays empty.
  Thrown failure = capture([&] { sysapi::getAdaptor(adaptorPath("testra_v3"), "Broken"); });
  EXPECT_EQ(failure.code, -1234);
  EXPECT_EQ(sysapi::adaptorRegistry()->size(), 0u);
  EXPECT_EQ(adaptor->liveSessions.load(), 0);
}

// Builds the whole expected error text, so field order and spelling count too; only line, message
// and device id differ between the failures tested here.
std::string resetPayload(int line, const char* message, const std::string& deviceId) {
  return std::string(
             "{\"error_constant\":\"zusarn::errors::kErrorDevAbsentOrUnavailable\",\"file\":\"lua-"
             "c/RoutingAdaptorWrapper\",\"line\":") +
         std::to_string(line) + ",\"component\":\"zusarn\",\"zusarn_debug\":{\"msg\":\"" + message +
         "\",\"requestedDeviceId\":\"" + deviceId + "\"}}";
}

TEST_F(AdaptorRegistryTest, ADeviceResetTellsEveryUserAndEndsWithAFreshAdaptorSession) {
  testadaptor::Control* adaptor = control("testra_v3");
  const std::string device = directory->add("testra_v3", "Reset");
  std::vector<FakeSession*> told;
  // Both callbacks append to one list, which therefore also records the order: the session that
  // acquired first is told first.
  first->onDemoted = [&](const std::string&) { told.push_back(first.get()); };
  second->onDemoted = [&](const std::string&) { told.push_back(second.get()); };
  WrapperPtr old = raw::acquireAdaptorForDevice(firstRoutes.adaptors(), first.get(), device);
  raw::acquireAdaptorForDevice(secondRoutes.adaptors(), second.get(), device);

  raw::initiateDeviceReset(device);
  EXPECT_THAT(told, ElementsAre(first.get(), second.get()));
  EXPECT_EQ(sysapi::findAdaptor(device), old) << "stays registered until completed";

  // Between initiating and completing the reset the old wrapper is still registered, but a new
  // session must be refused rather than join it.
  Thrown refused =
      capture([&] { raw::acquireAdaptorForDevice(thirdRoutes.adaptors(), third.get(), device); });
  EXPECT_EQ(refused.code, -89130);
  EXPECT_EQ(refused.payload, resetPayload(862, "Device being reset", device));
  EXPECT_TRUE(thirdRoutes.adaptors().empty()) << "a refused session keeps no wrapper";

  raw::completeDeviceReset(device);
  EXPECT_EQ(directory->refreshes.load(), 1);
  // Completion itself has entered the new wrapper: nobody has acquired the device since, yet the
  // lookup finds one.
  WrapperPtr fresh = sysapi::findAdaptor(device);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  EXPECT_NE(fresh->session(), old->session());
  EXPECT_EQ(raw::acquireAdaptorForDevice(thirdRoutes.adaptors(), third.get(), device), fresh);
  // One creation for the old wrapper and one for the fresh one; neither the refused attempt nor
  // the third session's later acquisition opened another.
  EXPECT_EQ(adaptor->createSessionWithDemotionFuncCalls.load(), 2);
}

TEST_F(AdaptorRegistryTest, CompletingAResetThatWasNotInitiatedFails) {
  control("testra_v3");
  const std::string device = directory->add("testra_v3", "Idle");
  Thrown absent = capture([&] { raw::completeDeviceReset(device); });
  EXPECT_EQ(absent.code, -89130);
  EXPECT_EQ(absent.payload, resetPayload(1133, "Device not present for reset", device));

  // The returned pointer is dropped, but the registry keeps the wrapper. The second completion
  // thus finds a device whose reset was never initiated and fails with a different code, leaving
  // the entry and the directory untouched.
  sysapi::getAdaptor(adaptorPath("testra_v3"), "Idle");
  Thrown unopened = capture([&] { raw::completeDeviceReset(device); });
  EXPECT_EQ(unopened.code, -89110);
  EXPECT_NE(sysapi::findAdaptor(device), nullptr);
  EXPECT_EQ(directory->refreshes.load(), 0);
}

TEST_F(AdaptorRegistryTest, AResetWhoseListenerFailsIsTakenBackAndLeavesTheDeviceUsable) {
  control("testra_v3");
  const std::string device = directory->add("testra_v3", "Fragile");
  // Throws out of the first listener's callback, to show what a failure does to the rest of the
  // reset.
  first->onDemoted = [](const std::string&) {
    zuerr::Exception error;
    zuerr_setCode(error.status(), -99);
    throw error;
  };
  WrapperPtr old = raw::acquireAdaptorForDevice(firstRoutes.adaptors(), first.get(), device);
  raw::acquireAdaptorForDevice(secondRoutes.adaptors(), second.get(), device);

  Thrown failure = capture([&] { raw::initiateDeviceReset(device); });
  EXPECT_EQ(failure.code, -99);
  // The second session was still told: the first listener's exception is passed on only after the
  // round is complete.
  EXPECT_EQ(second->demoted().size(), 1u);
  EXPECT_EQ(old->resetCount(), 0);
  // After a successful initiation the old wrapper stays registered until completion; after a
  // failed one it is gone, so the next acquisition gets a new wrapper instead of a refusal.
  EXPECT_EQ(sysapi::findAdaptor(device), nullptr);
  WrapperPtr next = raw::acquireAdaptorForDevice(thirdRoutes.adaptors(), third.get(), device);
  EXPECT_NE(next, old);
}

TEST_F(AdaptorRegistryTest, ReleasingADeviceTearsDownItsRoutesWithTheirGroupsWhateverTheVersion) {
  for (const char* name : {"testra_v0", "testra_v1", "testra_v3"}) {
    SCOPED_TRACE(name);
    control(name);
    control("testra_v2");
    const std::string released = directory->add(name, "A");
    const std::string other = directory->add("testra_v2", "B");
    FakeRoutes routes;
    raw::acquireAdaptorForDevice(routes.adaptors(), first.get(), released);
    raw::acquireAdaptorForDevice(routes.adaptors(), first.get(), other);
    // Each entry maps a ticket to its devices and group. Route 5 uses only the other device but
    // shares group g with route 3, so both go down together; route 4 goes alone, and 6 and 7 stay.
    routes.routes = {
        {3, {{released}, "g"}}, {4, {{released}, ""}}, {5, {{other}, "g"}},
        {6, {{other}, ""}},     {7, {{other}, "h"}},
    };

    raw::releaseAdaptorForDevice(first.get(), routes, released);

    EXPECT_THAT(routes.teardowns, ElementsAre("group:3,5", "single:4"));
    EXPECT_EQ(routes.routeTickets(), (std::vector<uint32_t>{6, 7}));
    EXPECT_EQ(routes.adaptors().count(released), 0u);
    EXPECT_EQ(routes.adaptors().count(other), 1u);
    raw::releaseAllAdaptors(first.get(), routes);
    EXPECT_TRUE(routes.adaptors().empty());
  }
}

// Releasing a device of a large session reads the session's routes once,
// however many routes and groups go down, and takes them down in the order a
// walk restarted after every teardown would.
TEST_F(AdaptorRegistryTest, ReleasingADeviceReadsTheSessionsRoutesOnce) {
  control("testra_v2");
  const std::string released = directory->add("testra_v2", "A");
  const std::string other = directory->add("testra_v2", "B");
  FakeRoutes routes;
  raw::acquireAdaptorForDevice(routes.adaptors(), first.get(), released);
  raw::acquireAdaptorForDevice(routes.adaptors(), first.get(), other);
  std::vector<std::string> expected;
  // Per block of five: a group on both devices, a route of the other device,
  // a single route and a second group that a later route of the block opens.
  const uint32_t blocks = 2000;
  // In block 0, t is 1: routes 1 and 4 form g0, routes 2 and 5 form h0, and 3 stands alone. Route
  // 2 does not use the released device, so h0 goes down only when the walk reaches route 5, after
  // route 3. The expected order is therefore 1,4, then 3, then 2,5.
  for (uint32_t block = 0; block < blocks; ++block) {
    const uint32_t t = block * 5 + 1;
    const std::string g = "g" + std::to_string(block);
    const std::string h = "h" + std::to_string(block);
    routes.routes[t] = {{released}, g};
    routes.routes[t + 1] = {{other}, h};
    routes.routes[t + 2] = {{released}, ""};
    routes.routes[t + 3] = {{other}, g};
    routes.routes[t + 4] = {{released, other}, h};
    expected.push_back("group:" + std::to_string(t) + "," + std::to_string(t + 3));
    expected.push_back("single:" + std::to_string(t + 2));
    expected.push_back("group:" + std::to_string(t + 1) + "," + std::to_string(t + 4));
  }
  // Ticket 10001, on the other device only, is the one route that must survive.
  routes.routes[blocks * 5 + 1] = {{other}, ""};

  raw::releaseAdaptorForDevice(first.get(), routes, released);

  // 6000 teardowns from a single read of the tickets; reading them again after each teardown would
  // make the cost grow with the square of the session's size.
  EXPECT_EQ(routes.ticketReads, 1);
  EXPECT_EQ(routes.teardowns, expected);
  EXPECT_EQ(routes.routeTickets(), std::vector<uint32_t>{blocks * 5 + 1});
  raw::releaseAllAdaptors(first.get(), routes);
}

TEST_F(AdaptorRegistryTest, LateCallsAfterTheRegistryIsGoneDoNothing) {
  control("testra_v3");
  // The test's own reference keeps this wrapper alive after the registry has gone, as a late
  // caller's would.
  WrapperPtr wrapper = sysapi::getAdaptor(adaptorPath("testra_v3"), "Late");
  sysapi::deleteAdaptorRegistry();
  EXPECT_EQ(sysapi::findAdaptor(wrapper->deviceId()), nullptr);
  sysapi::releaseAdaptor(wrapper);
  // Finding and releasing tolerate a missing registry, but getting an adaptor has to return a
  // wrapper, so it throws.
  Thrown noRegistry = capture([] { sysapi::getAdaptor(adaptorPath("testra_v3"), "Late"); });
  EXPECT_EQ(noRegistry.code, -52003);
  EXPECT_THAT(noRegistry.payload, HasSubstr("no adaptor registry"));
}

}  // namespace
