// Test side of the simulated adaptor: loads a library built from it with
// dlopen, binds its entry points and test controls by name, and supplies the
// allocator, status and demotion context that the daemon would.
#ifndef ZUSARN_PLATFORM_SIMADAPTOR_TESTS_LOADEDADAPTOR_H
#define ZUSARN_PLATFORM_SIMADAPTOR_TESTS_LOADEDADAPTOR_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "SarnUtils.h"
#include "simAdaptorTestControls.h"

namespace simra_testing {

using Json = nlohmann::json;

// Takes the bare name: "x" becomes libx.so in the directory set at build time.
inline std::string libraryPath(const std::string& name) {
  return std::string(SIMRA_LIBRARY_DIR) + "/lib" + name + ".so";
}

// Every block the adaptor allocated and the test has not freed yet.
class Allocations {
 public:
  // allocate is a static function without a context argument, so the blocks of all loaded
  // libraries are recorded in this one object.
  static Allocations& instance() {
    static Allocations allocations;
    return allocations;
  }
  static void* allocate(void* pointer, size_t size) {
    Allocations& self = instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    // The old address leaves the set first because realloc may move the block; the address that
    // comes back is entered below.
    if (pointer) self.live_.erase(pointer);
    if (size == 0) {
      std::free(pointer);
      return nullptr;
    }
    void* block = std::realloc(pointer, size);
    if (block) self.live_.insert(block);
    ++self.allocations_;
    return block;
  }
  // Takes a reply over: returns its text and frees it as the daemon would.
  static std::string take(char*& reply) {
    // A null reply gives an empty text and does not count as a failure.
    if (!reply) return std::string();
    std::string text(reply);
    {
      Allocations& self = instance();
      std::lock_guard<std::mutex> lock(self.mutex_);
      // erase gives 0 when the block did not come from allocate or was already released through
      // it.
      EXPECT_EQ(self.live_.erase(reply), 1u) << "reply not from the allocator";
    }
    std::free(reply);
    // reply is the caller's own pointer, so taking it a second time gives an empty text instead of
    // a second free.
    reply = nullptr;
    return text;
  }
  // Zero once every block has been taken or freed, which is how a test can show that nothing
  // leaked.
  size_t liveCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }

 private:
  std::mutex mutex_;
  std::set<void*> live_;
  size_t allocations_ = 0;
};

// Owns the JSON text that a call may attach to the status. Copying is deleted because two copies
// would release the same text.
struct Status {
  zuerr_Status status = ZUERR_STATUS_INIT;
  Status() = default;
  Status(const Status&) = delete;
  ~Status() {
    if (status.json) status.reallocate(&status, 0);
  }
  zuerr_Status* get() { return &status; }
  int32_t code() const { return status.code; }
  // A null Json when the status carries no text; malformed text throws.
  Json payload() const { return status.json ? Json::parse(status.json) : Json(); }
};

// A demotion context as the daemon makes one: the table first, then a count.
struct DemotionContext {
  // Has to stay the first member: addRef and release get a pointer to it and cast that to the
  // whole DemotionContext.
  zusarn_DemotionContext header;
  // Starts with the test's own reference, so a count back at 1 means that the adaptor has released
  // all it took.
  std::atomic<int32_t> count{1};

  static int32_t addRef(zusarn_DemotionContext* context) {
    return ++reinterpret_cast<DemotionContext*>(context)->count;
  }
  static void release(zusarn_DemotionContext* context) {
    // Only counts and never deletes, so a test can still read count afterwards. The object must
    // outlive the references the adaptor holds.
    --reinterpret_cast<DemotionContext*>(context)->count;
  }
  static const zusarn_DemotionContextTable* table() {
    static const zusarn_DemotionContextTable table = {&addRef, &release};
    return &table;
  }
  DemotionContext() { header.table = table(); }
  zusarn_DemotionContext* get() { return &header; }
};

// One loaded adaptor library with its entry points and test controls.
struct Library {
  std::string name;
  void* handle = nullptr;

// Members and bindings expand from the same list, so an entry point added there gets both its
// pointer and its lookup.
#define SIMRA_TESTING_MEMBER(entry, set) zusarn_ra_##entry##_fn entry = nullptr;
  ZUSARN_RA_FOR_EACH_ENTRY_POINT(SIMRA_TESTING_MEMBER)
#undef SIMRA_TESTING_MEMBER

  decltype(&simra_test_setDescriptionPath) setDescriptionPath = nullptr;
  // decltype takes only the type from the declaration, so the test need not link against the
  // controls it loads.
  decltype(&simra_test_reset) reset = nullptr;
  decltype(&simra_test_injectFailure) injectFailure = nullptr;
  decltype(&simra_test_injectReply) injectReply = nullptr;
  decltype(&simra_test_injectDemotion) injectDemotion = nullptr;
  decltype(&simra_test_demoteFromThread) demoteFromThread = nullptr;
  decltype(&simra_test_setEnforceReservations) setEnforceReservations = nullptr;
  decltype(&simra_test_misuseCount) misuseCount = nullptr;
  decltype(&simra_test_callCount) callCount = nullptr;
  decltype(&simra_test_journal) journalText = nullptr;
  decltype(&simra_test_state) stateText = nullptr;
  decltype(&simra_test_checkNoDoubleDrive) checkNoDoubleDrive = nullptr;

  explicit Library(const std::string& libraryName) : name(libraryName) {
    // RTLD_NOW makes an unresolved symbol fail here and not at its first call. RTLD_LOCAL keeps
    // the control names of several loaded adaptors apart, since these are the same in each.
    handle = dlopen(libraryPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // A constructor cannot report failure by its result: handle and all the pointers stay null.
      ADD_FAILURE() << dlerror();
      return;
    }
// An entry point that the library lacks leaves its pointer null without failing the test, unlike a
// control.
#define SIMRA_TESTING_BIND(entry, set) \
  entry = reinterpret_cast<zusarn_ra_##entry##_fn>(symbol(#entry));
    ZUSARN_RA_FOR_EACH_ENTRY_POINT(SIMRA_TESTING_BIND)
#undef SIMRA_TESTING_BIND
    bindControl(setDescriptionPath, "simra_test_setDescriptionPath");
    bindControl(reset, "simra_test_reset");
    bindControl(injectFailure, "simra_test_injectFailure");
    bindControl(injectReply, "simra_test_injectReply");
    bindControl(injectDemotion, "simra_test_injectDemotion");
    bindControl(demoteFromThread, "simra_test_demoteFromThread");
    bindControl(setEnforceReservations, "simra_test_setEnforceReservations");
    bindControl(misuseCount, "simra_test_misuseCount");
    bindControl(callCount, "simra_test_callCount");
    bindControl(journalText, "simra_test_journal");
    bindControl(stateText, "simra_test_state");
    bindControl(checkNoDoubleDrive, "simra_test_checkNoDoubleDrive");
  }
  Library(const Library&) = delete;
  ~Library() {
    if (handle) dlclose(handle);
  }

  // Entry point symbols contain the library's name, so they are built from the format; the
  // controls have fixed names and are looked up directly.
  void* symbol(const char* entry) const {
    char buffer[ZUSARN_RA_SYMBOL_BUFFER_SIZE];
    snprintf(buffer, sizeof buffer, ZUSARN_RA_SYMBOL_FORMAT, name.c_str(), entry);
    return dlsym(handle, buffer);
  }

  template <typename F>
  void bindControl(F& target, const char* control) {
    target = reinterpret_cast<F>(dlsym(handle, control));
    // Binding goes on after a failure, so one run names every control that is lacking.
    if (!target) ADD_FAILURE() << name << " lacks " << control;
  }

  Json state() const { return Json::parse(read(stateText)); }
  Json journal() const { return Json::parse(read(journalText)); }
  std::string doubleDriveReport(int* violations) const {
    size_t size = 1 << 16;
    std::string report(size, '\0');
    *violations = checkNoDoubleDrive(&report[0], size);
    // The call returns the number of violations and not a length, so the text is cut at its first
    // NUL.
    report.resize(strlen(report.c_str()));
    return report;
  }

  static std::string read(size_t (*function)(char*, size_t)) {
    // The first call only asks for the length and the second fills the text. The extra byte takes
    // the closing NUL and is cut off again: length 5 needs a buffer of 6.
    size_t length = function(nullptr, 0);
    std::string text(length + 1, '\0');
    function(&text[0], text.size());
    text.resize(length);
    return text;
  }
};

}  // namespace simra_testing

#endif  // ZUSARN_PLATFORM_SIMADAPTOR_TESTS_LOADEDADAPTOR_H
