/*
 * Charges bytes to one shared total and, when it runs short, ends connections to make room. A
 * charge first tries a lock-free compare-and-swap; only if that fails is the budget mutex taken,
 * under which partial frames are dropped one by one until the bytes fit or no candidate is left.
 * Each holder keeps its own frame and decoded counts, which tell a drop or its destructor what to
 * give back.
 */
#include "server/FrameMemoryBudget.h"

#include <malloc.h>

#include <thrift/TOutput.h>

namespace apache {
namespace thrift {
namespace server {

namespace {

const char kDroppedPartialFrame[] =
    "Frame memory budget short: dropping a partial frame of %llu bytes";

// A burst is over once less than kCalm is held after more than kBurst was.
constexpr uint64_t kBurst = 4 << 20;
constexpr uint64_t kCalm = 1 << 20;
constexpr int64_t kReturnIntervalNs = 1000 * 1000 * 1000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FrameMemoryBudget::FrameMemoryBudget(uint64_t limit, uint64_t share,
                                     std::chrono::milliseconds stallTimeout)
    : limit_(limit),
      share_(share),
      stallTimeoutNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(stallTimeout).count()),
      returnFreedMemory_([] { ::malloc_trim(0); }) {}

int FrameMemoryBudget::returnFreedMemoryAfterBurst() {
  const uint64_t held = held_.load(std::memory_order_relaxed);
  if (held >= kCalm || mostSinceReturn_.load(std::memory_order_relaxed) <= kBurst) {
    return -1;
  }
  const int64_t now = nowNs();
  int64_t last = returnedAt_.load(std::memory_order_relaxed);
  if (now - last < kReturnIntervalNs) {
    // Rounded up to whole milliseconds, so that the interval is over after a wait this long: with
    // 749,999,999 ns left it returns 750.
    return static_cast<int>((kReturnIntervalNs - (now - last) + 999999) / 1000000);
  }
  // Of several threads that get here together, one wins the exchange and trims. Resetting the mark
  // means that the next trim needs a new rise above kBurst.
  if (returnedAt_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    mostSinceReturn_.store(held, std::memory_order_relaxed);
    returnFreedMemory_();
  }
  return -1;
}

bool FrameMemoryBudget::takeWithin(uint64_t bytes) {
  uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held > limit_ || bytes > limit_ - held) {
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  // Only a rise past the last mark writes it: a burst is rare, the check cheap.
  if (held + bytes > mostSinceReturn_.load(std::memory_order_relaxed)) {
    mostSinceReturn_.store(held + bytes, std::memory_order_relaxed);
  }
  return true;
}

bool FrameMemoryBudget::take(Holder& holder, uint64_t bytes) {
  // Testing bytes > share_ first keeps share_ - bytes from wrapping. With a share of 600 and 500
  // held, 101 is refused because 500 > 499.
  if (holder.cutOff() || bytes > share_ || holder.held() > share_ - bytes) {
    return false;
  }
  if (takeWithin(bytes)) {
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock stops other threads from dropping meanwhile, but not from charging through
  // takeWithin, so freed room may be gone again: hence a new try after each drop. A dropped holder
  // is cut off and not picked again, which ends the loop.
  for (;;) {
    if (takeWithin(bytes)) {
      return true;
    }
    Holder* next = nextToDrop(holder, bytes);
    if (next == nullptr) {
      return false;
    }
    drop(*next);
  }
}

FrameMemoryBudget::Holder* FrameMemoryBudget::nextToDrop(const Holder& holder,
                                                         uint64_t bytes) const {
  const int64_t stalledBefore = nowNs() - stallTimeoutNs_;
  Holder* stalled = nullptr;
  Holder* largest = nullptr;
  for (Holder* other : holders_) {
    if (other == &holder || other->cutOff() || !other->partial_.load()) {
      continue;
    }
    const uint64_t frame = other->frame_.load();
    if (frame == 0) {
      continue;
    }
    const int64_t grewAt = other->grewAt_.load();
    if (grewAt < stalledBefore && (stalled == nullptr || grewAt < stalled->grewAt_.load())) {
      stalled = other;
    }
    if (largest == nullptr || frame > largest->frame_.load()) {
      largest = other;
    }
  }
  if (stalled != nullptr) {
    return stalled;
  }
  // Whoever holds the most goes, which may be the one that asks.
  if (largest != nullptr && largest->frame_.load() > holder.held() + bytes) {
    return largest;
  }
  return nullptr;
}

void FrameMemoryBudget::drop(Holder& holder) {
  uint64_t frame = 0;
  {
    // Flag and count change under one lock: a takeFrame on another thread either has its bytes in
    // the count taken here or sees the flag and returns them itself. The zero left behind keeps
    // the destructor from giving them back twice.
    std::lock_guard<std::mutex> lock(holder.frameMutex_);
    holder.cutOff_.store(true, std::memory_order_release);
    frame = holder.frame_.exchange(0);
  }
  // Its buffer goes with its connection, a moment later.
  give(frame);
  GlobalOutput.printf(kDroppedPartialFrame, static_cast<unsigned long long>(frame));
  holder.cutOffConnection_();
}

FrameMemoryBudget::Holder::Holder(FrameMemoryBudget& budget, std::function<void()> cutOff)
    : budget_(budget), cutOffConnection_(std::move(cutOff)) {
  std::lock_guard<std::mutex> lock(budget_.mutex_);
  budget_.holders_.insert(this);
}

FrameMemoryBudget::Holder::~Holder() {
  {
    // Waits for a drop in progress and rules out later ones, which would use this holder after it
    // is gone.
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    budget_.holders_.erase(this);
  }
  budget_.give(frame_.load() + decoded_.load());
}

bool FrameMemoryBudget::Holder::take(uint64_t bytes) {
  if (!budget_.take(*this, bytes)) {
    return false;
  }
  decoded_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void FrameMemoryBudget::Holder::give(uint64_t bytes) {
  decoded_.fetch_sub(bytes, std::memory_order_relaxed);
  budget_.give(bytes);
}

bool FrameMemoryBudget::Holder::takeFrame(uint64_t bytes) {
  // Must come before frameMutex_ is locked: drop takes the budget lock first and the frame lock
  // second, so the reverse order could deadlock.
  if (!budget_.take(*this, bytes)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(frameMutex_);
  if (cutOff()) {
    // Dropped meanwhile, with what it held before.
    budget_.give(bytes);
    return false;
  }
  frame_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void FrameMemoryBudget::Holder::giveFrame(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(frameMutex_);
  if (cutOff()) {
    return;
  }
  frame_.fetch_sub(bytes, std::memory_order_relaxed);
  budget_.give(bytes);
}

void FrameMemoryBudget::Holder::setPartialFrame(bool partial) {
  // Until a partial frame begins, grewAt_ is 0 or dates from an earlier one, which would make the
  // new frame look stalled at once.
  if (partial && !partial_.load(std::memory_order_relaxed)) {
    frameGrew();
  }
  partial_.store(partial, std::memory_order_relaxed);
}

void FrameMemoryBudget::Holder::frameGrew() { grewAt_.store(nowNs(), std::memory_order_relaxed); }

}  // namespace server
}  // namespace thrift
}  // namespace apache
