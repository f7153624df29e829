// lua-cjson's memory. The lua-cjson archive linked into the library calls
// these in place of malloc, realloc and free: its own code ends the process
// when a buffer cannot be had. Inside a CjsonCall a failed allocation throws
// CjsonOutOfMemory instead, through lua-cjson's C frames, to the guard that
// opened the call (cjsonModule), which raises it as a Lua error.
#pragma once

#include <cstddef>

extern "C" {
void* zuxlator_cjsonMalloc(std::size_t size);
void* zuxlator_cjsonRealloc(void* block, std::size_t size);
void zuxlator_cjsonFree(void* block);
}

namespace zuxlator {

struct CjsonOutOfMemory {};

// The lua-cjson function running on this thread, as a scope. The blocks a
// transient call allocates are its own (decode's and encode's buffers live
// only as long as the call): those it still holds when it ends without
// complete(), a Lua error or CjsonOutOfMemory passing through, are freed.
// lua-cjson leaves them behind on such a path.
class CjsonCall {
 public:
  explicit CjsonCall(bool transient) noexcept;
  ~CjsonCall();
  CjsonCall(const CjsonCall&) = delete;
  CjsonCall& operator=(const CjsonCall&) = delete;

  void complete() noexcept { completed_ = true; }

  static CjsonCall* current() noexcept;
  void track(void* block) noexcept;
  // Where this call, or one it runs inside, holds block; null when none does.
  void** find(void* block) noexcept;
  void forget(void** slot) noexcept;

 private:
  // decode holds two blocks, encode one per buffer; a block past these is
  // not tracked.
  static constexpr int kMaxBlocks = 8;

  bool holds(void** slot) const noexcept { return slot >= blocks_ && slot < blocks_ + count_; }

  CjsonCall* outer_;
  bool transient_;
  bool completed_ = false;
  int count_ = 0;
  void* blocks_[kMaxBlocks];
};

}  // namespace zuxlator
