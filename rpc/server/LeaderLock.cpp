#include "server/LeaderLock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace apache {
namespace thrift {
namespace concurrency {

namespace {

using Clock = std::chrono::steady_clock;

// The lock word: held, and whether sleepers may wait on it.
constexpr uint32_t kHeld = 1;
constexpr uint32_t kSleepers = 2;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  // A change of the word before the call, a wake-up or a signal all return;
  // the caller looks again either way.
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

LeaderLock::LeaderLock(std::chrono::nanoseconds spinLimit) : spinLimitNs_(spinLimit.count()) {}

bool LeaderLock::acquire(bool marked) {
  uint32_t word = word_.load(std::memory_order_relaxed);
  // Taking the lock keeps the sleepers' mark, so that its release wakes
  // one; a thread that has slept sets it, since others may sleep still.
  while ((word & kHeld) == 0) {
    if (word_.compare_exchange_weak(word, word | kHeld | (marked ? kSleepers : 0),
                                    std::memory_order_seq_cst)) {
      return true;
    }
  }
  return false;
}

bool LeaderLock::trylock() { return acquire(false); }

void LeaderLock::lock() {
  uint32_t free = 0;
  if (word_.compare_exchange_strong(free, kHeld, std::memory_order_seq_cst)) {
    return;
  }
  // A woken follower spins too before it sleeps again: that is how an
  // awake follower comes about once calls start to follow each other.
  bool slept = false;
  while (!spin(slept) && !sleepOnce(slept)) {
  }
}

bool LeaderLock::spin(bool marked) {
  if (acquire(marked)) {
    return true;
  }
  uint32_t none = 0;
  if (spinLimitNs_ <= 0 || holderWaits() ||
      !spinners_.compare_exchange_strong(none, 1, std::memory_order_seq_cst)) {
    return false;
  }
  const int64_t start = nowNs();
  bool acquired = false;
  for (unsigned round = 1;; ++round) {
    if (acquire(marked)) {
      acquired = true;
      break;
    }
    cpuRelax();
    if (holderWaits() || ((round & 7) == 0 && nowNs() - start > spinLimitNs_)) {
      break;
    }
  }
  // A release that saw this spinner woke nobody and left the lock free with
  // the sleepers' mark; the caller takes it on its way to sleep.
  spinners_.store(0, std::memory_order_seq_cst);
  if (acquired) {
    spun_.fetch_add(1, std::memory_order_relaxed);
  }
  return acquired;
}

bool LeaderLock::sleepOnce(bool& slept) {
  // Ordered after the spinner's give-up, which a release looks at next.
  uint32_t word = word_.load(std::memory_order_seq_cst);
  if ((word & kHeld) == 0) {
    // Whoever takes it after a sleep may leave sleepers behind.
    return word_.compare_exchange_strong(word, kHeld | kSleepers, std::memory_order_seq_cst);
  }
  // Sleep only on a word that makes the holder's release wake somebody.
  if (word != (kHeld | kSleepers) &&
      !word_.compare_exchange_strong(word, kHeld | kSleepers, std::memory_order_seq_cst)) {
    return false;
  }
  slept = true;
  sleeps_.fetch_add(1, std::memory_order_relaxed);
  sleepers_.fetch_add(1, std::memory_order_relaxed);
  futexWait(word_, kHeld | kSleepers);
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void LeaderLock::unlock() {
  uint32_t word = word_.load(std::memory_order_relaxed);
  for (;;) {
    if ((word & kSleepers) == 0) {
      if (word_.compare_exchange_weak(word, 0, std::memory_order_seq_cst)) {
        return;
      }
      continue;
    }
    // A spinner takes the lock within moments and inherits the mark, so the
    // sleepers stay asleep; otherwise one of them is woken to take over.
    if (spinners_.load(std::memory_order_seq_cst) != 0) {
      if (handOffHook_) {
        handOffHook_();
      }
      if (word_.compare_exchange_weak(word, kSleepers, std::memory_order_seq_cst)) {
        // The spinner may have given up in between and gone to sleep on the
        // held word, leaving nobody to take the lock. A spinner seen after
        // the release looks at the word after it, and a holder seen now
        // wakes somebody itself; otherwise one sleeper is woken.
        if (spinners_.load(std::memory_order_seq_cst) == 0 &&
            (word_.load(std::memory_order_seq_cst) & kHeld) == 0) {
          wakes_.fetch_add(1, std::memory_order_relaxed);
          futexWakeOne(word_);
        }
        return;
      }
      continue;
    }
    if (word_.compare_exchange_weak(word, 0, std::memory_order_seq_cst)) {
      wakes_.fetch_add(1, std::memory_order_relaxed);
      futexWakeOne(word_);
      return;
    }
  }
}

void LeaderLock::beginWait() { holderWaits_.store(true, std::memory_order_relaxed); }

void LeaderLock::endWait() { holderWaits_.store(false, std::memory_order_relaxed); }

LeaderLock::Counts LeaderLock::counts() const {
  Counts counts;
  counts.spun = spun_.load(std::memory_order_relaxed);
  counts.sleeps = sleeps_.load(std::memory_order_relaxed);
  counts.wakes = wakes_.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace concurrency
}  // namespace thrift
}  // namespace apache
