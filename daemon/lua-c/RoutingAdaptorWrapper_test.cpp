/*
 * Loads small test adaptors through RoutingAdaptorWrapper and compares the outcome with exact
 * codes, payload texts and call counts. A test scripts replies and failures in the Control block
 * it gets from control(), makes the wrapper call, then reads the counters in the same block, so a
 * script has to be set before the call it should affect. capture() turns an exception into a
 * Thrown with code and payload, which lets one test go on after a failure. The fixtures stack:
 * ForwardedCallTest opens a testra_v3 wrapper, ReservationTest adds registry lookups and
 * ListenerTest adds two fake sessions.
 */
#include "RoutingAdaptorWrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "RoutingAdaptorDummies.h"
#include "adaptorHostHarness.h"
#include "dynlib/dynload.h"
#include "status/exception.h"

namespace {

using namespace adaptorhost_testing;
using zusarn::ReservationRegistry;
using zusarn::ReservationTexts;
using zusarn::RouteRef;
using zusarn::routingAdaptorWrapper::RoutingAdaptorWrapper;
namespace raw = zusarn::routingAdaptorWrapper;
namespace dummies = zusarn::routingAdaptorWrapper::dummies;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The name is the last path component, split at either kind of slash, without one leading "lib"
// and cut at its first dot. So libxyz.so.1 gives xyz rather than xyz.so, and liblib.so gives lib
// because the prefix is dropped only once. Dots in a directory, as in /dir.with.dots/libq, play no
// part.
TEST(AdaptorNameTest, DerivedFromTheFileName) {
  struct Case {
    const char* path;
    const char* name;
  };
  // An empty name is an accepted result, not an error: "lib", "lib.so" and a path that ends in a
  // slash all give one. "li" is too short to hold the prefix and stays whole, and mylib keeps its
  // "lib" because that is not at the front.
  const Case cases[] = {
      {"/opt/x/libxyz.so.1", "xyz"},
      {"xyzRA.so", "xyzRA"},
      {"lib", ""},
      {"li", "li"},
      {"li.so", "li"},
      {"libxyz", "xyz"},
      {"lib.so", ""},
      {"C:\\ra\\libabc.dll", "abc"},
      {"/dir.with.dots/libq", "q"},
      {"/usr/lib/", ""},
      {"/a/b\\liblib.so", "lib"},
      {"mylib.so", "mylib"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raw::adaptorNameFromPath(c.path), c.name) << c.path;
  }
  // The device id keeps the full path and puts a slash before it, so an absolute path starts with
  // two. The shortened name serves for symbols, not for ids.
  EXPECT_EQ(raw::composeDeviceId("/usr/lib/libxyz.so", "Dev1"), "//usr/lib/libxyz.so(Dev1)");
}

// Payloads are compared as whole strings, so the order of the members counts as much as their
// values. The entry point appears here without the zusarn_ra_ prefix and the adaptor name, as the
// caller passed it.
std::string tooLongPayload(const std::string& adaptorName, const char* entryPoint) {
  return "{\"error_constant\":\"nZUORSAS100::tStatus::kInvalidParameter\","
         "\"file\":\"lua-c/RoutingAdaptorWrapper\",\"line\":94,\"component\":\"zusarn\","
         "\"zusarn_debug\":{\"msg\":\"adaptorName + baseFnName is too long\",\"adaptorName\":\"" +
         adaptorName + "\",\"baseFnName\":\"" + entryPoint + "\"}}";
}

TEST(ResolveSymbolTest, TheFormattedSymbolMayHave255CharactersAndNoMore) {
  // "zusarn_ra_" + name + "_getAPIVersion" is 24 characters besides the name.
  const std::string fits(231, 'a');
  // One character more gives 232 + 24 = 256, the first length past the limit.
  const std::string tooLong(232, 'a');

  // A null handle shows which side of the limit a name is on: the loader
  // refuses it, while a symbol that does not fit never reaches the loader.
  Thrown atLimit = capture([&] { raw::resolveSymbol(nullptr, fits, "getAPIVersion"); });
  EXPECT_EQ(atLimit.code, -52005);
  // Both sides of the limit fail with -52005, so the code proves nothing here. The loader's debug
  // member shows that the lookup was really tried.
  EXPECT_THAT(atLimit.payload, HasSubstr(zudynlib::kDebugMember));

  Thrown overLimit = capture([&] { raw::resolveSymbol(nullptr, tooLong, "getAPIVersion"); });
  EXPECT_EQ(overLimit.code, -52005);
  EXPECT_EQ(overLimit.payload, tooLongPayload(tooLong, "getAPIVersion"));
}

TEST(ResolveSymbolTest, AnAdaptorNameOf250CharactersFailsBeforeAnyLookup) {
  char directory[] = "/tmp/adaptorhost-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  // With ".so" the file name is 253 characters, which a file system with the usual limit of 255
  // still accepts. The symbol would need 250 + 24 = 274, so the name is legal for the file and too
  // long for the lookup.
  const std::string name(250, 'n');
  const std::string link = std::string(directory) + "/" + name + ".so";
  // The link gives a working adaptor the long name, so a failure cannot come from a library that
  // does not load.
  ASSERT_EQ(symlink(adaptorPath("testra_v2").c_str(), link.c_str()), 0);
  testadaptor::Control* adaptor = control("testra_v2");

  Thrown failure = capture([&] { RoutingAdaptorWrapper::create(link, "Dev1"); });

  EXPECT_EQ(failure.code, -52005);
  EXPECT_EQ(failure.payload, tooLongPayload(name, "getAPIVersion"));
  // testra_v2 makes its sessions through the variant with the demotion function, so this is the
  // counter that would move if creation got past the symbols.
  EXPECT_EQ(adaptor->createSessionWithDemotionFuncCalls.load(), 0);
  unlink(link.c_str());
  rmdir(directory);
}

// Each row loads one adaptor and checks three outcomes together: whether binding succeeds, which
// of the two session functions is called, and whether the reset calculation is the library's own
// or the dummy.
TEST(BindingTest, VersionDecidesWhichSymbolsMustExistAndHowSessionsAreMade) {
  enum Session { kFails, kPlain, kWithDemotion };
  struct Case {
    const char* adaptor;
    Session session;
    const char* missing;  // the symbol named by a failed load
    bool ownResetCalculation;
  };
  // The version is not a simple "at least" test. Version 1 gets a plain session and version 2 one
  // with a demotion function, yet testra_v2nocs shows that createSession must exist even where it
  // is not called. The reset calculation is a must for version 3, but also for the v0 and vneg
  // adaptors, although v0 gets a plain session and vneg one with demotion.
  const Case cases[] = {
      {"testra_v1", kPlain, nullptr, false},
      {"testra_v1all", kPlain, nullptr, false},
      {"testra_v1nodestroy", kFails, "zusarn_ra_testra_v1nodestroy_TerminalIterator_destroy",
       false},
      {"testra_v2", kWithDemotion, nullptr, false},
      {"testra_v2nocs", kFails, "zusarn_ra_testra_v2nocs_createSession", false},
      {"testra_v3", kWithDemotion, nullptr, true},
      {"testra_v3noreset", kFails,
       "zusarn_ra_testra_v3noreset_TerminalIterator_calculateResetTerminal", false},
      {"testra_v0", kPlain, nullptr, true},
      {"testra_v0noreset", kFails,
       "zusarn_ra_testra_v0noreset_TerminalIterator_calculateResetTerminal", false},
      {"testra_vneg", kWithDemotion, nullptr, true},
      {"testra_vnegnoreset", kFails,
       "zusarn_ra_testra_vnegnoreset_TerminalIterator_calculateResetTerminal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adaptor);
    testadaptor::Control* adaptor = control(c.adaptor);
    WrapperPtr wrapper;
    Thrown failure =
        capture([&] { wrapper = RoutingAdaptorWrapper::create(adaptorPath(c.adaptor), "Dev1"); });
    if (c.session == kFails) {
      EXPECT_EQ(failure.code, -52005);
      EXPECT_THAT(failure.payload, HasSubstr(c.missing));
      // The sum covers both ways to make a session: a missing symbol has to end the load before
      // either is tried.
      EXPECT_EQ(
          adaptor->createSessionCalls.load() + adaptor->createSessionWithDemotionFuncCalls.load(),
          0);
      continue;
    }
    ASSERT_FALSE(failure.thrown) << failure.payload;
    EXPECT_EQ(adaptor->createSessionCalls.load(), c.session == kPlain ? 1 : 0);
    EXPECT_EQ(adaptor->createSessionWithDemotionFuncCalls.load(),
              c.session == kWithDemotion ? 1 : 0);
    EXPECT_NE(wrapper->session(), 0u);
    // A dummy is recognised by its address, so the check needs no call into the adaptor.
    EXPECT_EQ(raw::EntryPointsPeer::of(*wrapper).TerminalIterator_calculateResetTerminal !=
                  &dummies::dummy_TerminalIterator_calculateResetTerminal,
              c.ownResetCalculation);
    // This drops the test's reference before the count is read; the session must be destroyed
    // exactly once, with its wrapper.
    wrapper.reset();
    EXPECT_EQ(adaptor->destroySessionCalls.load(), 1);
  }
}

TEST(BindingTest, Version1UsesSubstitutesEvenWhenTheLibraryExportsMore) {
  control("testra_v1all");
  WrapperPtr wrapper = RoutingAdaptorWrapper::create(adaptorPath("testra_v1all"), "Dev1");
  EXPECT_EQ(raw::EntryPointsPeer::of(*wrapper).programRoute, &dummies::dummy_programRoute);
  EXPECT_EQ(raw::EntryPointsPeer::of(*wrapper).getHandledConstraints,
            &dummies::dummy_getHandledConstraints);
  // A substitute is callable and reports an error of its own, so a caller sees -52002 with the
  // function's name instead of a jump through a null pointer.
  Thrown failure = capture([&] { wrapper->programRoute(1); });
  EXPECT_EQ(failure.code, -52002);
  EXPECT_THAT(failure.payload, HasSubstr("Function programRoute not implemented"));
}

TEST(BindingTest, ALibraryThatCannotBeOpenedLeavesNoWrapper) {
  Thrown failure =
      capture([] { RoutingAdaptorWrapper::create("/nonexistent/libnothing.so", "D"); });
  EXPECT_EQ(failure.code, -52005);
  EXPECT_THAT(failure.payload, HasSubstr(zudynlib::kDebugMember));
}

// An adaptor may have built part of a session before it reports the failure, so destroySession has
// to run once even then. The code and payload must still be those of createSession. One adaptor
// for each kind of session function is tried.
TEST(SessionTest, AFailedSessionIsStillDestroyedAndItsPayloadPassesUnchanged) {
  for (const char* name : {"testra_v1", "testra_v3"}) {
    SCOPED_TRACE(name);
    testadaptor::Control* adaptor = control(name);
    adaptor->createSessionFailure.store(-4711);
    Thrown failure = capture([&] { RoutingAdaptorWrapper::create(adaptorPath(name), "Dev1"); });
    EXPECT_EQ(failure.code, -4711);
    EXPECT_EQ(failure.payload,
              "{\"error_constant\":\"testAdaptorFailure\",\"what\":\"createSession\"}");
    EXPECT_EQ(adaptor->destroySessionCalls.load(), 1);
    EXPECT_EQ(adaptor->liveSessions.load(), 0);
  }
}

// Version 3 binds the library's own functions, including the reset calculation, so the calls in
// these tests reach the adaptor and not a dummy.
class ForwardedCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adaptor = control("testra_v3");
    wrapper = RoutingAdaptorWrapper::create(adaptorPath("testra_v3"), "Dev1");
  }
  testadaptor::Control* adaptor = nullptr;
  WrapperPtr wrapper;
};

TEST_F(ForwardedCallTest, RepliesAreReadAndTheReverseStepsReachTheAdaptor) {
  // The number and the object are skipped without an error, and the second "b" disappears in the
  // set: five elements give two constraints.
  adaptor->handledConstraintsReply = "[\"b\",\"a\",5,\"b\",{\"c\":1}]";
  EXPECT_EQ(wrapper->getHandledConstraints(), (std::set<std::string>{"a", "b"}));

  adaptor->terminalPathReply = "[\"PFI0\",\"PXI_Trig3\"]";
  EXPECT_THAT(wrapper->getRouteTerminalPath(4), ElementsAre("PFI0", "PXI_Trig3"));

  adaptor->calculateReply = "[{\"ticket\":7}]";
  std::string possibilities;
  EXPECT_EQ(wrapper->calculateRoute("[]", "[]", "{}", &possibilities), 0);
  EXPECT_EQ(possibilities, "[{\"ticket\":7}]");

  // These are the teardown steps in their order, from the announcement to the destruction of the
  // route. Each must arrive at the adaptor exactly once.
  wrapper->beginExceptionalRouteDestruction(7);
  wrapper->unprogramRoute(7);
  wrapper->unreserveRoute(7);
  wrapper->destroyRoute(7);
  EXPECT_EQ(adaptor->beginExceptionalCalls.load(), 1);
  EXPECT_EQ(adaptor->unprogramCalls.load(), 1);
  EXPECT_EQ(adaptor->unreserveCalls.load(), 1);
  EXPECT_EQ(adaptor->destroyRouteCalls.load(), 1);
}

TEST_F(ForwardedCallTest, FailuresKeepTheAdaptorsCodeAndPayloadAndFreeTheReply) {
  // The reply block is allocated before the failure; the leak checker shows
  // whether it is freed.
  adaptor->calculateReply = "[{\"ticket\":1},{\"ticket\":2}]";
  adaptor->calculateFailure.store(-301);
  // The output is preset so that a write on the failing path would show; the caller's string may
  // change only on success.
  std::string possibilities = "untouched";
  Thrown calculation = capture([&] { wrapper->calculateRoute("[]", "[]", "{}", &possibilities); });
  EXPECT_EQ(calculation.code, -301);
  EXPECT_EQ(calculation.payload,
            "{\"error_constant\":\"testAdaptorFailure\",\"what\":\"calculateRoute\"}");
  EXPECT_EQ(possibilities, "untouched");

  adaptor->programFailure.store(-302);
  Thrown programming = capture([&] { wrapper->programRoute(3); });
  EXPECT_EQ(programming.code, -302);
  EXPECT_EQ(programming.payload,
            "{\"error_constant\":\"testAdaptorFailure\",\"what\":\"programRoute\"}");
}

TEST_F(ForwardedCallTest, EveryTicketOfAPossibilitiesReplyIsGivenBackOnce) {
  // Only a ticket directly in an element of the array counts. Tickets 1 and 2 are given back, the
  // nested 9 is not, and 5 and {"cost":1} have none, which makes two calls.
  wrapper->destroyReplyRoutes(
      "[{\"ticket\":1},{\"x\":{\"ticket\":9},\"ticket\":2,\"cost\":\"x\"},5,{\"cost\":1}]");
  EXPECT_EQ(adaptor->destroyRouteCalls.load(), 2);
  // Null and unreadable text are taken as replies without tickets, so the count stays at two.
  wrapper->destroyReplyRoutes(nullptr);
  wrapper->destroyReplyRoutes("not json");
  EXPECT_EQ(adaptor->destroyRouteCalls.load(), 2);
}

class ReservationTest : public ForwardedCallTest {
 protected:
  void reserve(uint32_t ticket) {
    wrapper->reserveRoute(ticket, "Dev1", "PFI0", "Dev2", "PFI1", "task");
  }
  // The lookup goes through the registry with the wrapper's own reference for the ticket, so it
  // tests what other readers of the registry would find.
  bool recorded(uint32_t ticket, ReservationTexts* texts) {
    return ReservationRegistry::process().lookup(wrapper->routeRef(ticket), texts);
  }
};

TEST_F(ReservationTest, AnAcceptedReservationIsRecordedUntilUnreserved) {
  reserve(21);
  ReservationTexts texts;
  ASSERT_TRUE(recorded(21, &texts));
  EXPECT_EQ(texts.sourceDevice, "Dev1");
  EXPECT_EQ(texts.sourceTerminal, "PFI0");
  EXPECT_EQ(texts.destinationDevice, "Dev2");
  EXPECT_EQ(texts.destinationTerminal, "PFI1");
  EXPECT_EQ(texts.ownerName, "task");
  wrapper->unreserveRoute(21);
  EXPECT_FALSE(recorded(21, &texts));
}

// The adaptor's payload has no code member, so the merge appends "code":-89120 to it before
// nesting it under "status". A null conflict text becomes an empty array, which keeps the member
// present for readers.
TEST_F(ReservationTest, ARefusalLeavesNoRecordAndCarriesTheReserveDebugObject) {
  struct Case {
    const char* conflicts;
    const char* expectedConflict;
  };
  const Case cases[] = {
      {"[{\"sessionId\":5,\"ticket\":9}]", "[{\"sessionId\":5,\"ticket\":9}]"},
      {nullptr, "[]"},
  };
  for (const Case& c : cases) {
    adaptor->reserveFailure.store(-89120);
    adaptor->reserveConflicts = c.conflicts;
    Thrown refusal = capture([&] { reserve(22); });
    EXPECT_EQ(refusal.code, -89120);
    EXPECT_EQ(
        refusal.payload,
        std::string(
            "{\"error_constant\":\"raStatus.code\",\"file\":\"lua-c/RoutingAdaptorWrapper\","
            "\"line\":297,\"component\":\"zusarn\",\"zusarn_internal_reserve_debug\":{"
            "\"adaptor\":\"testra_v3\",\"conflict\":") +
            c.expectedConflict +
            ",\"status\":{\"error_constant\":\"testAdaptorFailure\",\"what\":\"reserveRoute\","
            "\"code\":-89120}}}");
    ReservationTexts texts;
    EXPECT_FALSE(recorded(22, &texts));
  }
}

TEST_F(ReservationTest, ARefusalKeepsARecordThatAnEarlierReservationMade) {
  reserve(23);
  adaptor->reserveFailure.store(-89120);
  // The same ticket is asked for again with other texts. If the refused call overwrote or removed
  // the record, the owner would read "other" or the lookup would fail.
  Thrown refusal = capture([&] { wrapper->reserveRoute(23, "X", "Y", "Z", "W", "other"); });
  EXPECT_EQ(refusal.code, -89120);
  ReservationTexts texts;
  ASSERT_TRUE(recorded(23, &texts));
  EXPECT_EQ(texts.ownerName, "task");
  wrapper->unreserveRoute(23);
}

// The status code is -5 while the payload already says 12; the existing member wins and no second
// code is added.
TEST(MergeReserveFailureTest, AnExistingCodeMemberAndAnEarlierErrorAreKept) {
  zuerr_testing::OwnedStatus adaptorStatus(-5, "{\"code\":12,\"a\":1}");
  zuerr_testing::OwnedStatus out;
  raw::mergeReserveFailure("ra", "[]", &adaptorStatus, &out);
  EXPECT_EQ(out.code, -5);
  EXPECT_THAT(zuerr_testing::payloadOf(out), HasSubstr("\"status\":{\"code\":12,\"a\":1}"));

  // Texts that are not one complete compound must not corrupt the payload.
  struct Malformed {
    const char* conflicts;
    const char* payload;
  };
  // The three conflict texts fail for different reasons: the first is never closed, the second has
  // text after its end, and the third is complete but an object instead of an array.
  for (const Malformed& m : {Malformed{"[{\"sessionId\":1", "{\"a\":1}"}, Malformed{"[] x", "{}"},
                             Malformed{"{}", "{}"}}) {
    zuerr_testing::OwnedStatus refused(-5, m.payload);
    zuerr_testing::OwnedStatus merged;
    raw::mergeReserveFailure("ra", m.conflicts, &refused, &merged);
    EXPECT_THAT(zuerr_testing::payloadOf(merged), HasSubstr("\"conflict\":[],")) << m.conflicts;
    EXPECT_NE(jsonz_findEndOfCompound(merged.json), nullptr) << zuerr_testing::payloadOf(merged);
  }

  // The target already holds an error, and the first error wins: neither the code -6 nor the new
  // payload may replace it.
  zuerr_testing::OwnedStatus earlier(-1, "{\"first\":true}");
  zuerr_testing::OwnedStatus second(-6, "{}");
  raw::mergeReserveFailure("ra", nullptr, &second, &earlier);
  EXPECT_EQ(earlier.code, -1);
  EXPECT_EQ(zuerr_testing::payloadOf(earlier), "{\"first\":true}");
}

class ListenerTest : public ForwardedCallTest {
 protected:
  std::shared_ptr<FakeSession> first = std::make_shared<FakeSession>();
  std::shared_ptr<FakeSession> second = std::make_shared<FakeSession>();
};

TEST_F(ListenerTest, ListenersAreToldInRegistrationOrderAndRemovedWithEveryEntry) {
  std::vector<FakeSession*> order;
  first->onDemoted = [&](const std::string&) { order.push_back(first.get()); };
  second->onDemoted = [&](const std::string&) { order.push_back(second.get()); };
  wrapper->addListener(first.get());
  wrapper->addListener(second.get());
  // A second registration is a second entry, not a no-op, so this listener is told twice for one
  // notification.
  wrapper->addListener(first.get());
  wrapper->notifyListeners();
  EXPECT_THAT(order, ElementsAre(first.get(), second.get(), first.get()));
  EXPECT_THAT(second->demoted(), ElementsAre(wrapper->deviceId()));

  // One removal takes both entries of the first listener, which leaves one of three.
  wrapper->removeListener(first.get());
  EXPECT_EQ(wrapper->listenerCount(), 1u);
  order.clear();
  wrapper->notifyListeners();
  EXPECT_THAT(order, ElementsAre(second.get()));
}

TEST_F(ListenerTest, AThrowingListenerDoesNotKeepTheOthersFromBeingTold) {
  first->onDemoted = [](const std::string&) {
    zuerr::Exception error;
    zuerr_setCode(error.status(), -77);
    throw error;
  };
  wrapper->addListener(first.get());
  wrapper->addListener(second.get());

  // The exception is held until the whole list has been told and only then reaches the caller, so
  // the second session has its notice although the first one threw.
  Thrown notify = capture([&] { wrapper->notifyListeners(); });
  EXPECT_EQ(notify.code, -77);
  EXPECT_EQ(second->demoted().size(), 1u);

  // Starting a reset tells the listeners too, which is the second notice for the second session.
  // The failure must also take back the count, or the device would refuse new listeners from then
  // on.
  Thrown reset = capture([&] { wrapper->beginReset(); });
  EXPECT_EQ(reset.code, -77);
  EXPECT_EQ(second->demoted().size(), 2u);
  EXPECT_EQ(wrapper->resetCount(), 0) << "a failed reset must not stay open";
}

std::string deviceErrorPayload(int32_t code, const char* constant, int line, const char* message,
                               const std::string& deviceId) {
  (void)code;
  // The numeric code is not part of this text; the tests compare it separately.
  return std::string("{\"error_constant\":\"") + constant +
         "\",\"file\":\"lua-c/RoutingAdaptorWrapper\",\"line\":" + std::to_string(line) +
         ",\"component\":\"zusarn\",\"zusarn_debug\":{\"msg\":\"" + message +
         "\",\"requestedDeviceId\":\"" + deviceId + "\"}}";
}

// Resets nest: each start adds one and tells the listeners again, and each completion takes one
// away.
TEST_F(ListenerTest, ResetsAreCountedAndRefuseNewListeners) {
  wrapper->addListener(first.get());
  wrapper->beginReset();
  wrapper->beginReset();
  EXPECT_EQ(wrapper->resetCount(), 2);
  EXPECT_EQ(first->demoted().size(), 2u);

  Thrown refused = capture([&] { wrapper->addListener(second.get()); });
  EXPECT_EQ(refused.code, -89130);
  EXPECT_EQ(refused.payload,
            deviceErrorPayload(-89130, "zusarn::errors::kErrorDevAbsentOrUnavailable", 862,
                               "Device being reset", wrapper->deviceId()));

  // Two completions match the two starts and bring the count to 0. The third has nothing to close
  // and must throw rather than let the count go negative.
  wrapper->completeReset();
  wrapper->completeReset();
  Thrown unopened = capture([&] { wrapper->completeReset(); });
  EXPECT_EQ(unopened.code, -89110);
  EXPECT_EQ(
      unopened.payload,
      deviceErrorPayload(-89110, "zusarn::errors::kInternalRoutingSoftwareError", 1076,
                         "Can not complete device reset without initiating device reset first.",
                         wrapper->deviceId()));

  // Only the first call returns true, so a caller can tell whether it was the one that marked the
  // removal. With no reset open, the refusal that follows can only come from the removal.
  EXPECT_TRUE(wrapper->markRemoved());
  EXPECT_FALSE(wrapper->markRemoved());
  Thrown removed = capture([&] { wrapper->addListener(second.get()); });
  EXPECT_EQ(removed.code, -89130);
  EXPECT_EQ(removed.payload,
            deviceErrorPayload(-89130, "zusarn::errors::kErrorDevAbsentOrUnavailable", 870,
                               "Device removed during open", wrapper->deviceId()));
}

TEST(ReplyReaderTest, OnlyStringElementsOfAnArrayAreRead) {
  struct Case {
    const char* reply;
    std::vector<std::string> strings;
  };
  // Strings come back as they stand in the text, with the backslash of an escaped quote still in
  // place. An array that breaks off yields what was read up to there, so ["a", gives one string,
  // while an object yields none.
  const Case cases[] = {
      {"[]", {}},
      {"[\"a\", 1, null, \"b\\\"c\"]", {"a", "b\\\"c"}},
      {"{\"a\":\"b\"}", {}},
      {"[\"a\",", {"a"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raw::readStringArray(c.reply), c.strings) << c.reply;
  }
  EXPECT_TRUE(raw::readStringArray(nullptr).empty());
}

}  // namespace
