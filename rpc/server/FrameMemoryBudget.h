#pragma once

// The memory that the connections of one server may make it hold for what
// their peers send: the growth of each frame buffer beyond its initial size
// and what the decoded arguments of its calls in flight hold. No peer can
// keep it from the others: one connection holds at most its share, and when
// the budget runs short the partial frames in the way are dropped, one that
// stopped growing first, then the largest, rather than the connection that
// asks holding less. Lock order: see TConcurrentServer.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "decodedMemory.h"

namespace apache {
namespace thrift {
namespace server {

class FrameMemoryBudget {
 public:
  // share: what one connection may hold at most; stallTimeout: how long a
  // partial frame may go without growing before it is the first to go.
  FrameMemoryBudget(uint64_t limit, uint64_t share,
                    std::chrono::milliseconds stallTimeout = std::chrono::seconds(10));
  FrameMemoryBudget(const FrameMemoryBudget&) = delete;
  FrameMemoryBudget& operator=(const FrameMemoryBudget&) = delete;

  // One connection's part. Frame bytes are taken and given by the one thread
  // that reads the connection at a time; decoded values on any thread.
  class Holder final : public zusarn::DecodeBudget {
   public:
    // cutOff ends the connection once its partial frame was dropped: it runs
    // on any thread, under the budget's lock, and must take no lock.
    Holder(FrameMemoryBudget& budget, std::function<void()> cutOff);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Decoded values.
    bool take(uint64_t bytes) override;
    void give(uint64_t bytes) override;
    // Frame buffer growth. Once the partial frame was dropped nothing more
    // is taken, and what is given back was given back with the drop.
    bool takeFrame(uint64_t bytes);
    void giveFrame(uint64_t bytes);
    // Whether the buffer holds part of a frame still being received; bytes
    // of it arrived now.
    void setPartialFrame(bool partial);
    void frameGrew();

    // The partial frame was dropped: the connection must end.
    bool cutOff() const { return cutOff_.load(std::memory_order_acquire); }
    uint64_t held() const {
      return frame_.load(std::memory_order_relaxed) + decoded_.load(std::memory_order_relaxed);
    }

   private:
    friend class FrameMemoryBudget;

    FrameMemoryBudget& budget_;
    const std::function<void()> cutOffConnection_;
    // Guards the frame charge against a drop from another thread; a leaf.
    std::mutex frameMutex_;
    std::atomic<uint64_t> frame_{0};
    std::atomic<uint64_t> decoded_{0};
    std::atomic<bool> partial_{false};
    std::atomic<int64_t> grewAt_{0};
    std::atomic<bool> cutOff_{false};
  };

  uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

  // Once what peers made the server hold has fallen back from a burst, the
  // allocator's freed memory goes back to the system: its arenas keep what
  // was freed, one per thread that ran the burst's calls. Called where a
  // moment's work harms nobody (a leader about to wait); at most once a
  // second. Returns the milliseconds after which to call again, -1 when
  // nothing waits to be returned.
  int returnFreedMemoryAfterBurst();
  // For tests: what returns the memory (malloc_trim by default).
  void setReturnFreedMemory(std::function<void()> returnFreedMemory) {
    returnFreedMemory_ = std::move(returnFreedMemory);
  }

 private:
  // False, taking nothing, when holder's share or the budget cannot take the
  // bytes even once the partial frames that may go are gone.
  bool take(Holder& holder, uint64_t bytes);
  bool takeWithin(uint64_t bytes);
  void give(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Budget lock held: the partial frame that goes first so that `holder`
  // gets `bytes`, or null when it is holder that holds the most.
  Holder* nextToDrop(const Holder& holder, uint64_t bytes) const;
  void drop(Holder& holder);

  const uint64_t limit_;
  const uint64_t share_;
  const int64_t stallTimeoutNs_;
  std::atomic<uint64_t> held_{0};
  // The most held since memory was last returned, and when that was.
  std::atomic<uint64_t> mostSinceReturn_{0};
  std::atomic<int64_t> returnedAt_{0};
  std::function<void()> returnFreedMemory_;
  // Taken only when the budget is short; a leaf but for the frame mutexes of
  // the holders it drops.
  mutable std::mutex mutex_;
  std::unordered_set<Holder*> holders_;
};

}  // namespace server
}  // namespace thrift
}  // namespace apache
