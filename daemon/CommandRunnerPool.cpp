#include "CommandRunnerPool.h"

#include <utility>

#include "APIv1Handler.h"
#include "status/exception.h"

namespace zusarn {

constexpr size_t CommandRunnerPool::kCapacity;

namespace {
constexpr char kFillerName[] = "zusarn command runner pool filler thread";
}  // namespace

// The guard outlives the delegated constructor and throws at its end when the
// mutex or the event could not be created.
CommandRunnerPool::CommandRunnerPool(Builder builder)
    : CommandRunnerPool(std::move(builder), zuerr::PlatformStatusGuard()) {}

CommandRunnerPool::CommandRunnerPool(Builder builder, nZUORSAS100::tStatus&& creation)
    : builder_(std::move(builder)), mutex_(&creation), refill_(&creation, true, true) {}

CommandRunnerPool::~CommandRunnerPool() { stop(); }

std::shared_ptr<APIv1Handler> CommandRunnerPool::build() {
  return builder_ ? builder_() : makeAPIv1Handler(false);
}

void CommandRunnerPool::start() {
  zuerr::PlatformStatusGuard status;
  filler_.start(&status, &CommandRunnerPool::fillerEntry, this, kFillerName);
  started_ = status.code >= 0;
}

void CommandRunnerPool::stop() {
  if (started_) {
    stopFlag_.exchange(1);
    refill_.set();
    filler_.join();
    started_ = false;
  }
  std::array<std::shared_ptr<APIv1Handler>, kCapacity> ready;
  {
    zuorsa::MutexGuard guard(mutex_);
    ready.swap(slots_);
    count_ = 0;
  }
  // Destroyed outside the mutex: they never served, so nothing is undone.
}

std::shared_ptr<APIv1Handler> CommandRunnerPool::take() {
  {
    zuorsa::MutexGuard guard(mutex_);
    if (count_ > 0) {
      std::shared_ptr<APIv1Handler> handler = std::move(slots_[--count_]);
      refill_.set();
      return handler;
    }
  }
  return build();
}

size_t CommandRunnerPool::readyCount() {
  zuorsa::MutexGuard guard(mutex_);
  return count_;
}

void CommandRunnerPool::fillerEntry(void* pool) {
  static_cast<CommandRunnerPool*>(pool)->fillerLoop();
}

void CommandRunnerPool::fillerLoop() {
  for (;;) {
    nZUORSAS100::tStatus waitStatus = nZUORSAS100::makePlatformStatus();
    const bool woken = refill_.wait(zuorsa::Event::kInfinite, &waitStatus);
    // A wait that fails would fail again at once; connections then build
    // their own handlers.
    if (!woken || stopFlag_.load() == 1) return;
    for (;;) {
      {
        zuorsa::MutexGuard guard(mutex_);
        if (count_ >= kCapacity) break;
      }
      std::shared_ptr<APIv1Handler> handler;
      try {
        handler = build();
      } catch (...) {
        // Whatever the failure, this round is over; the next take retries.
        break;
      }
      if (!handler) break;
      zuorsa::MutexGuard guard(mutex_);
      if (count_ >= kCapacity) break;
      slots_[count_++] = std::move(handler);
    }
  }
}

}  // namespace zusarn
