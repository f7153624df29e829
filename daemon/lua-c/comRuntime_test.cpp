/*
 * Checks the object contract the library relies on: interface queries through a map, counting that
 * frees once, and the order of the slots behind the pointer. Probe makes destruction visible
 * through a global counter, which tests reset before they read it. Objects start at count 0, so
 * tests take a reference first and end by dropping the last one. The later tests cover who frees a
 * string the library allocated, how the notifier treats its hook, and a release that happens at
 * exit after the runtime's lock is gone.
 */
#include "comRuntime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "SysapiNotifier.h"

namespace {

using zusarn::sysapi::SysapiNotifier;

// How the library sees the handler: a table of slots behind the pointer.
using QuerySlot = int32_t (*)(void*, const ZuGuid&, void**);
using AddRefSlot = uint32_t (*)(void*);
using NotifySlot = int32_t (*)(void*, const char32_t*, uint32_t, void*);

// Reads the first pointer stored in the object, which is the address of its slot table. Slots 0 to
// 3 are query, add reference, release and notify, in that order.
void* const* slotsOf(void* interface) { return *static_cast<void* const* const*>(interface); }

// Lives outside the probes because it must still be readable after they are freed.
int g_probesDestroyed = 0;

// A handler whose destruction and final release are observable.
class Probe : public virtual CZUComObjectRootEx<CZUComMultiThreadModelNoCS>,
              public virtual IqoSysNotificationHandler {
 public:
  // Entries are tried in order up to the End entry, so the terminator must stay last.
  static const ComInterfaceEntry* interfaceMap() {
    static const ComInterfaceEntry map[] = {
        {&IID_IqoSysNotificationHandler, 0, ComInterfaceEntry::Kind::Simple, nullptr},
        {nullptr, 0, ComInterfaceEntry::Kind::End, nullptr},
    };
    return map;
  }
  zusys::Result notify(const char32_t*, uint32_t, void*) override { return zusys::kOk; }

  // Writes the count directly, to reach a value that matching AddRef and Release calls would not
  // produce.
  void forceCount(int32_t count) { refCount_ = count; }

  // Takes and drops a reference while the object is being destroyed.
  void finalRelease() noexcept {
    // Off by default, so just the test that asks for it has the count rise and fall again during
    // destruction.
    if (!churnOnFinalRelease) return;
    AddRef();
    Release();
  }

  bool churnOnFinalRelease = false;

 protected:
  // Protected, so a Probe cannot be deleted through its own type by outside code; it goes away
  // through the last Release.
  virtual ~Probe() { ++g_probesDestroyed; }
};

using ProbeObject = CZUComObject<Probe>;

// The returned object has a count of 0 and belongs to nobody until the caller takes a reference.
ProbeObject* newProbe() {
  ProbeObject* object = nullptr;
  EXPECT_EQ(ProbeObject::createInstance(&object), zusys::kOk);
  return object;
}

// Absent from Probe's own map; the function entry tests use it as the IID of their specific entry.
constexpr ZuGuid kOtherIid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from the handler's IID in the last byte only.
constexpr ZuGuid kNearHandlerIid = {
    0x3C565452, 0xF242, 0x4F35, {0xA4, 0xAD, 0x22, 0xAC, 0x69, 0xBD, 0x82, 0x1C}};
// The IUnknown IID as some peers write it, the first two tail bytes swapped.
constexpr ZuGuid kSwappedUnknownIid = {0, 0, 0, {0, 0xC0, 0, 0, 0, 0, 0, 0x46}};

TEST(ComObject, QueryInterfaceForIUnknownAndTheHandlerGivesOnePointerAndRaisesTheCount) {
  ProbeObject* object = newProbe();
  IqoSysNotificationHandler* handler = object;
  object->AddRef();

  const ZuGuid* iids[] = {&IID_IUnknown, &kSwappedUnknownIid, &IID_IqoSysNotificationHandler};
  // Starts at the one reference held above. Three successful queries raise it to 4, and the loop
  // at the end then drops exactly these four.
  int32_t expected = 1;
  for (const ZuGuid* iid : iids) {
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(*iid, &out), zusys::kOk);
    EXPECT_EQ(out, static_cast<void*>(handler));
    EXPECT_EQ(object->refCount(), ++expected);
  }
  for (int i = 0; i < expected; ++i) object->Release();
}

TEST(ComObject, QueryInterfaceForAnyOtherIidFailsWithOutNull) {
  ProbeObject* object = newProbe();
  object->AddRef();
  const ZuGuid* iids[] = {&kOtherIid, &kNearHandlerIid};
  for (const ZuGuid* iid : iids) {
    // Starts as a non-null value, so finding null afterwards proves that the failed query wrote
    // it.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(object->QueryInterface(*iid, &out), static_cast<int32_t>(0x80004002u));
    EXPECT_EQ(out, nullptr);
  }
  // A refused query must not take a reference, so the count is still the 1 from before.
  EXPECT_EQ(object->refCount(), 1);
  object->Release();
}

TEST(ComObject, LastReleaseFreesTheObjectOnce) {
  g_probesDestroyed = 0;
  ProbeObject* object = newProbe();
  EXPECT_EQ(object->refCount(), 0);
  EXPECT_EQ(object->AddRef(), 1u);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  // Dropping from 2 to 1 must leave the object alive; the destructor may run just at the step from
  // 1 to 0.
  EXPECT_EQ(g_probesDestroyed, 0);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(g_probesDestroyed, 1);
}

TEST(ComObject, ReferenceTakenAndDroppedDuringDestructionDoesNotDestroyAgain) {
  g_probesDestroyed = 0;
  ProbeObject* object = newProbe();
  object->churnOnFinalRelease = true;
  object->AddRef();
  // The count goes from 1 to 0, and finalRelease then takes and drops one more reference. That
  // second fall must not start another destruction, and the outer call still answers 0.
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(g_probesDestroyed, 1);
}

TEST(ComObject, SlotsAreWhereTheLibraryCallsThem) {
  int calls = 0;
  SysapiNotifier* notifier = nullptr;
  {
    CZUComObject<SysapiNotifier>* object = nullptr;
    ASSERT_EQ(CZUComObject<SysapiNotifier>::createInstance(&object), zusys::kOk);
    object->setNotifyHook([&calls] { ++calls; });
    notifier = object;
  }
  // The cast to the interface has to come before the pointer turns into void*, since the library
  // reads the table at the interface's address.
  void* handler = static_cast<IqoSysNotificationHandler*>(notifier);
  void* const* slots = slotsOf(handler);
  // The calls go through the raw table, giving counts of 1 here, 2 after the query, 1 after the
  // first release and 0 after the last, which frees the object.
  EXPECT_EQ(reinterpret_cast<AddRefSlot>(slots[1])(handler), 1u);
  void* out = nullptr;
  EXPECT_EQ(reinterpret_cast<QuerySlot>(slots[0])(handler, IID_IqoSysNotificationHandler, &out), 0);
  EXPECT_EQ(out, handler);
  // Release has the same signature as AddRef, so one slot type serves both.
  EXPECT_EQ(reinterpret_cast<AddRefSlot>(slots[2])(handler), 1u);
  EXPECT_EQ(reinterpret_cast<NotifySlot>(slots[3])(handler, U"localhost", 0, nullptr), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reinterpret_cast<AddRefSlot>(slots[2])(handler), 0u);
}

// Function entries of an interface map, called in map order.
struct FunctionCase {
  const char* name;
  const ZuGuid* requested;
  zusys::Result specificResult;  // of the entry with kOtherIid
  zusys::Result anyResult;       // of the entry without an IID
  zusys::Result expected;
  // The two call counts show where the walk through the map stopped, which the result alone would
  // not tell.
  int specificCalls;
  int anyCalls;
};

// Map entries hold plain function pointers, which cannot capture, so the test passes results in
// and counts out through these globals.
int g_specificCalls = 0;
int g_anyCalls = 0;
zusys::Result g_specificResult = 0;
zusys::Result g_anyResult = 0;
// A recognisable address that is compared but never dereferenced.
void* const kHandedOut = reinterpret_cast<void*>(0x1000);

// The 7 comes from this entry's place in the map and shows that each function gets its own data.
// The pointer is set on success alone, and no reference is taken, which is why the count is still
// 1 at the end of the test.
zusys::Result specificEntry(void*, const ZuGuid&, void** out, uintptr_t data) {
  ++g_specificCalls;
  EXPECT_EQ(data, 7u);
  if (g_specificResult == 0) *out = kHandedOut;
  return g_specificResult;
}

zusys::Result anyEntry(void*, const ZuGuid&, void** out, uintptr_t data) {
  ++g_anyCalls;
  EXPECT_EQ(data, 9u);
  if (g_anyResult == 0) *out = kHandedOut;
  return g_anyResult;
}

TEST(InternalQueryInterface, FunctionEntries) {
  const ComInterfaceEntry map[] = {
      {&IID_IqoSysNotificationHandler, 0, ComInterfaceEntry::Kind::Simple, nullptr},
      {&kOtherIid, 7, ComInterfaceEntry::Kind::Function, &specificEntry},
      {nullptr, 9, ComInterfaceEntry::Kind::Function, &anyEntry},
      {nullptr, 0, ComInterfaceEntry::Kind::End, nullptr},
  };
  const int32_t kFail = static_cast<int32_t>(0x80004005u);
  const int32_t kNoInterface = static_cast<int32_t>(0x80004002u);
  // The result decides whether the walk goes on. For the matching IID, 0 or a negative result ends
  // it, while 1 moves on to the entry without an IID, giving one call each. When the entry without
  // an IID fails, its own error is dropped and reaching End yields kNoInterface.
  const FunctionCase cases[] = {
      {"matching entry answers", &kOtherIid, 0, 0, 0, 1, 0},
      {"matching entry's failure is returned", &kOtherIid, kFail, 0, kFail, 1, 0},
      {"matching entry's positive result walks on", &kOtherIid, 1, 0, 0, 1, 1},
      {"entry without IID answers any IID", &kNearHandlerIid, 0, 0, 0, 0, 1},
      {"entry without IID failing walks on to the end", &kNearHandlerIid, 0, kFail, kNoInterface, 0,
       1},
  };
  ProbeObject* object = newProbe();
  object->AddRef();
  for (const FunctionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, since the expected counts are per query and not running totals.
    g_specificCalls = g_anyCalls = 0;
    g_specificResult = c.specificResult;
    g_anyResult = c.anyResult;
    void* out = nullptr;
    EXPECT_EQ(InternalQueryInterface(object, map, *c.requested, &out), c.expected);
    EXPECT_EQ(g_specificCalls, c.specificCalls);
    EXPECT_EQ(g_anyCalls, c.anyCalls);
    if (c.expected == 0) {
      EXPECT_EQ(out, kHandedOut);
    }
    if (c.expected == kNoInterface) {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(object->refCount(), 1);
  object->Release();
}

TEST(ComObjectDeathTest, BrokenContractsStopTheProcess) {
  // This style runs the test binary again for each death check instead of continuing in a forked
  // copy of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ProbeObject* object = newProbe();
  // The statement runs in the child process, so the parent's object keeps its count of 0. The same
  // holds for forceCount below, which lets the parent still release the object normally at the
  // end.
  EXPECT_DEATH(object->Release(), "count is below 1");
  EXPECT_DEATH(
      {
        object->forceCount(-1);
        object->AddRef();
      },
      "count is -1");
  void* out = nullptr;
  EXPECT_DEATH(object->QueryInterface(IID_IUnknown, nullptr), "without object");
  // A map that begins with its End entry stops the process with the same message as a null out
  // pointer.
  const ComInterfaceEntry endOnly[] = {{nullptr, 0, ComInterfaceEntry::Kind::End, nullptr}};
  EXPECT_DEATH(InternalQueryInterface(object, endOnly, IID_IUnknown, &out), "without object");
  object->AddRef();
  object->Release();
}

// A string as the library allocates it: 4 bytes in front of the characters.
char32_t* libraryString(const std::u32string& text) {
  // Includes the terminator, while the stored length does not. For "first" the prefix holds 5 * 4
  // = 20, the characters take 24 bytes and the block is 28 bytes long.
  size_t bytes = (text.size() + 1) * sizeof(char32_t);
  char* block = static_cast<char*>(std::malloc(4 + bytes));
  uint32_t length = static_cast<uint32_t>(text.size() * sizeof(char32_t));
  std::memcpy(block, &length, 4);
  std::memcpy(block + 4, text.c_str(), bytes);
  // This is not the address malloc returned, so whoever frees the string must step back 4 bytes
  // first.
  return reinterpret_cast<char32_t*>(block + 4);
}

// Wrong frees, double frees and leaks are caught by AddressSanitizer.
TEST(SysapiString, FreesTheLibrarysBlockAtFourBytesBefore) {
  SysapiString text;
  char32_t* handedOut = libraryString(U"PXI1Slot2");
  *text.outAddress() = handedOut;
  EXPECT_EQ(text.get(), handedOut);
  text.release();
  EXPECT_EQ(text.get(), nullptr);
  // The first release left the pointer null, so this one must find nothing to free.
  text.release();
}

TEST(SysapiString, EmptyHolderFreesNothing) {
  SysapiString text;
  EXPECT_EQ(text.get(), nullptr);
  text.release();
  *text.outAddress() = nullptr;
}

TEST(SysapiString, ReadingIntoAHeldStringFreesTheFirst) {
  SysapiString text;
  *text.outAddress() = libraryString(U"first");
  *text.outAddress() = libraryString(U"second");
  // Asking for the address again frees "first" before the new pointer is stored; "second" is freed
  // when the holder goes out of scope.
  EXPECT_EQ(std::u32string(text.get()), U"second");
}

TEST(SysapiString, ClearGivesTheStringAwayWithoutFreeing) {
  char32_t* handedOut = libraryString(U"kept");
  {
    // The holder dies at the end of this block, so a free by its destructor would show when the
    // text is read afterwards.
    SysapiString text;
    *text.outAddress() = handedOut;
    text.clear();
    EXPECT_EQ(text.get(), nullptr);
  }
  EXPECT_EQ(std::u32string(handedOut), U"kept");
  // After clear the test owns the block and frees it from its real start.
  std::free(reinterpret_cast<char*>(handedOut) - 4);
}

struct NotifierFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(CZUComObject<SysapiNotifier>::createInstance(&object), zusys::kOk);
    object->AddRef();
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, and object is then still null.
    if (object) {
      // Expects 0, so a test using this fixture must drop whatever extra references it takes.
      EXPECT_EQ(object->Release(), 0u);
    }
  }
  CZUComObject<SysapiNotifier>* object = nullptr;
};

TEST_F(NotifierFixture, NotifyRunsTheHookAndAlwaysAnswersZero) {
  IqoSysNotificationHandler* handler = object;
  EXPECT_EQ(handler->notify(U"localhost", 0, nullptr), 0);

  int calls = 0;
  object->setNotifyHook([&calls] { ++calls; });
  EXPECT_EQ(handler->notify(U"localhost", 0, nullptr), 0);
  // The hook takes no arguments, so a null name and another code still run it and answer 0.
  EXPECT_EQ(handler->notify(nullptr, 7, nullptr), 0);
  EXPECT_EQ(calls, 2);

  object->setNotifyHook({});
  EXPECT_EQ(handler->notify(U"localhost", 0, nullptr), 0);
  EXPECT_EQ(calls, 2);
}

TEST_F(NotifierFixture, ThrowingHookDoesNotReachTheLibrary) {
  int calls = 0;
  object->setNotifyHook([&calls] {
    ++calls;
    throw std::runtime_error("refresh refused");
  });
  IqoSysNotificationHandler* handler = object;
  EXPECT_EQ(handler->notify(U"localhost", 0, nullptr), 0);
  // The second call shows that a throw does not remove the hook: both calls reach it.
  EXPECT_EQ(handler->notify(U"localhost", 0, nullptr), 0);
  EXPECT_EQ(calls, 2);
  // The hook is replaceable after it threw: no call is counted as running.
  object->setNotifyHook({});
}

TEST_F(NotifierFixture, HandlerIsTheObjectsFirstInterface) {
  // The interface map hands out offset 0 for the handler.
  EXPECT_EQ(static_cast<void*>(static_cast<IqoSysNotificationHandler*>(object)),
            static_cast<void*>(object));
}

TEST(ComRuntime, LockIsReady) { EXPECT_TRUE(comRuntimeReady()); }

// Registered for destruction before the runtime's lock (this file links first),
// so it is destroyed after it, as a process-wide state released at exit is.
struct ReleasedAtExit {
  ProbeObject* object = nullptr;
  ~ReleasedAtExit() {
    // In an ordinary run nobody fills in the object, and the destructor must then leave the exit
    // code alone.
    if (object == nullptr) return;
    // Otherwise the case below would not be the one it claims to be.
    if (comRuntimeReady()) _exit(3);
    g_probesDestroyed = 0;
    object->Release();
    // Ends the process from inside exit handling so that the outcome becomes the exit code: 0 if
    // the probe was destroyed once, 4 if not, while 3 above means the lock was still ready.
    _exit(g_probesDestroyed == 1 ? 0 : 4);
  }
} g_releasedAtExit;

TEST(ComRuntimeDeathTest, ObjectReleasedAfterTheLockIsGoneAtExitIsFreed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit runs the static destructors in the child, which is what brings the last Release
  // behind the end of the lock. The parent's own object pointer stays null.
  EXPECT_EXIT(
      {
        g_releasedAtExit.object = newProbe();
        g_releasedAtExit.object->AddRef();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
