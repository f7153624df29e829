// Every allocation of an operation fails in turn, on the calling thread only
// (the fake daemon in this process allocates as it likes): the operation
// reports -52000 and returns its neutral value, frees what it allocated
// (LeakSanitizer checks the sanitizer build), and the next call on the same
// session either works with its own result or fails as a closed connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "clientHarness.h"
#include "support/threadedApiServer.h"
#include "support/uniqueName.h"
#include "testing/StubAPIv1Handler.h"

namespace {

// The allocation that fails: 1 for the next one, 0 for none.
thread_local long failAtAllocation = 0;
// Tells the loops whether the armed allocation was reached. If it is still false after a run, the
// operation needed fewer allocations than the number armed, and the loop is done.
thread_local bool failureInjected = false;

void* allocate(size_t size) {
  // Armed with 3, two allocations succeed and the third throws. The counter is then 0, so later
  // allocations work again, including those made while the error is being reported.
  if (failAtAllocation > 0 && --failAtAllocation == 0) {
    failureInjected = true;
    throw std::bad_alloc();
  }
  // malloc may return null for size 0, but operator new must return a real pointer, so one byte is
  // requested.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

// Replaces the global operators for the whole test program. The new and delete forms have to be
// replaced together, because these blocks come from malloc and must go back through free. Direct
// malloc calls are not counted.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

namespace zusarn_client_test {
namespace {

// Ceiling that makes a loop fail instead of running forever when an operation never completes
// without an injected failure.
constexpr long kMostAllocations = 5000;

class AllocationFailure : public ::testing::Test {
 protected:
  AllocationFailure()
      : handler_(std::make_shared<zusarn_test::StubAPIv1Handler>()),
        path_(std::string(1, '\0') + zusarn_test::uniqueName("zusarnapi-oom")),
        server_(handler_, path_) {
    // Two devices with two terminals apiece let a failure strike after a first element is already
    // complete, when there is something to clean up. The numbers 31 and 12 differ from 0, so a
    // real result cannot pass for a neutral one.
    zusarn::Attribute name;
    name.__set_attr_type(zusarn::AttributeType::STRING);
    name.__set_str_attr("PFI0");
    zusarn::DeviceInfo device;
    device.deviceName = "PXI1Slot2";
    device.terminals = {{{"name", name}}, {{"name", name}}};
    handler_->setRouteInfo({device, device});
    handler_->setTerminals(device.terminals);
    handler_->setRoutableDevices({"PXI1Slot2", "PXI1Slot3"});
    handler_->setI32Result("getSystemChangeNumber", 31);
    handler_->setI32Result("calculateRoute", 12);
  }

  Session connect() {
    OwnedStatus status;
    Session session = connectTo(path_, false, &status);
    EXPECT_EQ(status.code, 0);
    return session;
  }

  // Fails each allocation of `operation` in turn until it runs without one.
  template <class Operation>
  void failEachAllocation(Operation operation) {
    // An operation with three allocations fails for n = 1, 2 and 3, and n = 4 runs through and
    // ends the loop.
    for (long n = 1; n <= kMostAllocations; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      // Connected before the counter is armed, so that only the operation's own allocations are
      // counted. A new session for each n keeps damage from one round out of the next.
      Session session = connect();
      ASSERT_TRUE(session);
      OwnedStatus status;
      failureInjected = false;
      failAtAllocation = n;
      const bool neutral = operation(session.get(), &status);
      // Disarm before any assertion or further call, since these may allocate and would take the
      // failure meant for the operation.
      failAtAllocation = 0;
      if (!failureInjected) {
        EXPECT_EQ(status.code, 0);
        // A clean run at n = 1 means no allocation was ever made to fail, so the test would have
        // proved nothing.
        EXPECT_GT(n, 1) << "the operation allocates nothing";
        return;
      }
      EXPECT_EQ(status.code, -52000) << zuerr_testing::payloadOf(status);
      EXPECT_TRUE(neutral);
      OwnedStatus next;
      const int32_t changeNumber = zusarnapi_getSystemChangeNumber(session.get(), &next);
      // Both outcomes are accepted, because the failure may have struck in the middle of an
      // exchange. What must not happen is success with a value other than 31, such as a late
      // answer to the earlier call.
      if (next.code == 0) {
        EXPECT_EQ(changeNumber, 31);
      } else {
        EXPECT_EQ(next.code, -52024);
      }
    }
    FAIL() << "still failing after " << kMostAllocations << " allocations";
  }

  // Declaration order matters: server_ is built from handler_ and path_, so it comes last and is
  // destroyed first.
  std::shared_ptr<zusarn_test::StubAPIv1Handler> handler_;
  std::string path_;
  zusarn_test::ThreadedApiServer server_;
};

// Needs its own loop because here the connection itself runs with the counter armed, whereas
// failEachAllocation connects beforehand.
TEST_F(AllocationFailure, ConnectingGivesNoSessionAndNoLeak) {
  for (long n = 1; n <= kMostAllocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    OwnedStatus status;
    failureInjected = false;
    failAtAllocation = n;
    Session session = connectTo(path_, false, &status);
    failAtAllocation = 0;
    if (!failureInjected) {
      EXPECT_TRUE(session);
      return;
    }
    EXPECT_FALSE(session);
    EXPECT_EQ(status.code, -52000) << zuerr_testing::payloadOf(status);
  }
}

TEST_F(AllocationFailure, OperationsWithResultsFailCleanly) {
  struct Case {
    const char* name;
    // Returns true when the call gave its neutral value. The answer is checked only in rounds
    // where a failure was injected; the final clean round ignores it.
    std::function<bool(zusarnapi_Session*, zuerr_Status*)> runReturnsNeutral;
  };
  const std::vector<Case> cases = {
      {"getRouteInfo",
       [](zusarnapi_Session* s, zuerr_Status* st) {
         zusarnapi_DeviceContainer* devices = zusarnapi_getRouteInfo(s, 1, st);
         // Runs on both paths: it frees the real result of the clean round and must accept the
         // null of a failed one.
         zusarnapi_DeviceContainer_destroy(devices);
         return devices == nullptr;
       }},
      {"getTerminalNamesAndAttributesForDevice",
       [](zusarnapi_Session* s, zuerr_Status* st) {
         const char* const names[] = {"name", "isAlias", nullptr};
         zusarnapi_TerminalContainer* terminals =
             zusarnapi_getTerminalNamesAndAttributesForDevice(s, "PXI1Slot2", names, st);
         zusarnapi_TerminalContainer_destroy(terminals);
         return terminals == nullptr;
       }},
      {"getRoutableDevices",
       [](zusarnapi_Session* s, zuerr_Status* st) {
         char** names = zusarnapi_getRoutableDevices(s, st);
         zusarnapi_destroyStringArray(names);
         return names == nullptr;
       }},
      {"calculateRoute",
       [](zusarnapi_Session* s, zuerr_Status* st) {
         // The neutral value is 0, which the stub's answer of 12 cannot be mistaken for.
         return zusarnapi_calculateRoute(s, "/PXI1Slot2/PFI0", "/PXI1Slot3/PFI1", nullptr, st) == 0;
       }},
      {"RouteAttributes and setters",
       [](zusarnapi_Session*, zuerr_Status* st) {
         // Nothing is checked between these calls, so after a failure the rest still run with the
         // same status. The loop expects -52000 at the end, so later calls must not overwrite the
         // first error, and must cope with what a failed _new returned.
         zusarnapi_RouteAttributes* attributes = zusarnapi_RouteAttributes_new(st);
         // std::string usually keeps short texts inside the object, so long ones are used here to
         // force heap allocations.
         zusarnapi_RouteAttributes_setOwnerName(attributes, "an owner name past any small buffer",
                                                st);
         zusarnapi_RouteConstraints_setStringConstraint(
             zusarnapi_RouteAttributes_getConstraints(attributes),
             "a constraint name past any small buffer", "and a value as long as that", st);
         zusarnapi_RouteModifiers_setBoolModifier(
             zusarnapi_RouteAttributes_getOptionalModifiers(attributes),
             "a modifier name past any small buffer", true, st);
         // The setters' results are not looked at, so the status code stands in for the neutral
         // value.
         const bool failed = st->code != 0;
         zusarnapi_RouteAttributes_destroy(attributes);
         return failed;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failEachAllocation(c.runReturnsNeutral);
  }
}

}  // namespace
}  // namespace zusarn_client_test
