// Session handlers built ahead of time, so that a new connection normally gets
// one at once; a filler thread tops the pool up in the background.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "quarks/synchronization.h"
#include "quarks/thread.h"
#include "status/platformStatus.h"

namespace zusarn {

class APIv1Handler;

class CommandRunnerPool {
 public:
  static constexpr size_t kCapacity = 10;
  using Builder = std::function<std::shared_ptr<APIv1Handler>()>;

  // Throws when the mutex or the refill event cannot be created. The builder
  // makes one session handler; by default makeAPIv1Handler(false).
  explicit CommandRunnerPool(Builder builder = nullptr);
  ~CommandRunnerPool();
  CommandRunnerPool(const CommandRunnerPool&) = delete;
  CommandRunnerPool& operator=(const CommandRunnerPool&) = delete;

  // Starts "zusarn command runner pool filler thread"; throws on failure.
  void start();
  // Ends the filler thread and drops the ready handlers. Idempotent.
  void stop();
  // The most recently built ready handler, or one built on the calling thread
  // when none is ready; a failure to build leaves by its exception.
  std::shared_ptr<APIv1Handler> take();

  size_t readyCount();

 private:
  CommandRunnerPool(Builder builder, nZUORSAS100::tStatus&& creation);
  static void fillerEntry(void* pool);
  void fillerLoop();
  std::shared_ptr<APIv1Handler> build();

  Builder builder_;
  bool started_ = false;
  std::atomic<uint32_t> stopFlag_{0};
  zuorsa::Thread filler_;
  std::array<std::shared_ptr<APIv1Handler>, kCapacity> slots_;
  size_t count_ = 0;
  // Lock order: lockOrder.h.
  zuorsa::Mutex mutex_;
  zuorsa::Event refill_;
};

}  // namespace zusarn
