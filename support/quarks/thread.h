// A named worker thread that its owner embeds, starts and joins. The new
// thread names itself before it runs any of its own work, so the name is in
// place for every trace of it.
//
// Header-only: the deliverable's name comes from ZU_COMPONENT, which every
// target that includes this header defines.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "status/errorTable.h"
#include "status/platformStatus.h"

namespace zuorsa {

namespace threadLocation {
constexpr const char* kFile = "quarks/thread";
constexpr uint64_t kAttributeInitLine = 700;
constexpr uint64_t kSetUpLine = 738;
}  // namespace threadLocation

namespace threadCode {
constexpr int64_t kOsFault = zuerr::errors::kZuorsaOsFault.code;
}  // namespace threadCode

class Thread {
 public:
  using EntryFunction = void (*)(void*);

  // Not started; start() runs it.
  Thread() = default;

  Thread(nZUORSAS100::tStatus* status, EntryFunction entryFunction, void* argument,
         const char* name) {
    start(status, entryFunction, argument, name);
  }

  // Owners join first. A thread still joinable here is let go (detached) so
  // that its resources are reclaimed when it ends.
  ~Thread() {
    if (!joinable_) return;
    pthread_detach(handle_);
    joinable_ = false;
    running_ = false;
  }

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs entryFunction(argument) on a new thread named `name` (nullptr keeps
  // the inherited name; the kernel keeps 15 characters). On success the thread
  // is running and joinable; on failure the reason is recorded in `status`.
  void start(nZUORSAS100::tStatus* status, EntryFunction entryFunction, void* argument,
             const char* name) {
    if (status && status->code < 0) return;
    // A second start would lose the handle of the thread already running.
    if (joinable_ || !entryFunction) return fail(status, threadLocation::kSetUpLine);

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
      return fail(status, threadLocation::kAttributeInitLine);
    sched_param parameters{};
    parameters.sched_priority = 0;
    if (pthread_attr_setschedpolicy(&attributes, SCHED_OTHER) != 0 ||
        pthread_attr_setschedparam(&attributes, &parameters) != 0 ||
        pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED) != 0) {
      pthread_attr_destroy(&attributes);
      return fail(status, threadLocation::kSetUpLine);
    }

    // The new thread owns the start block, so it never touches this object
    // and the owner may destroy it at any time.
    StartBlock* block = new (std::nothrow) StartBlock{entryFunction, argument, nullptr};
    bool ok = block != nullptr;
    if (ok && name) {
      block->name = strdup(name);
      ok = block->name != nullptr;
    }
    if (ok) ok = pthread_create(&handle_, &attributes, &Thread::entry, block) == 0;
    pthread_attr_destroy(&attributes);
    if (!ok) {
      if (block) std::free(block->name);
      delete block;
      return fail(status, threadLocation::kSetUpLine);
    }
    running_ = true;
    joinable_ = true;
  }

  // Waits for the thread to end. Harmless on a thread never started or
  // already joined.
  void join() {
    if (!joinable_) return;
    if (pthread_join(handle_, nullptr) != 0) return;
    joinable_ = false;
    running_ = false;
  }

  bool isRunning() const { return running_; }
  bool isJoinable() const { return joinable_; }

 private:
  struct StartBlock {
    EntryFunction entryFunction;
    void* argument;
    char* name;
  };

  static void* entry(void* startBlock) {
    StartBlock block = *static_cast<StartBlock*>(startBlock);
    delete static_cast<StartBlock*>(startBlock);
    if (block.name) {
      prctl(PR_SET_NAME, block.name, 0, 0, 0);
      std::free(block.name);
    }
    block.entryFunction(block.argument);
    return nullptr;
  }

  static void fail(nZUORSAS100::tStatus* status, uint64_t line) {
    if (status) status->setCode(threadCode::kOsFault, ZU_COMPONENT, threadLocation::kFile, line);
  }

  pthread_t handle_{};
  bool running_ = false;
  bool joinable_ = false;
};

}  // namespace zuorsa
