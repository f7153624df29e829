/*
 * Routes lua-cjson's allocations through a per-thread chain of nested scopes; each constructor
 * pushes itself and each destructor restores the outer one, so scopes must end in reverse order.
 * New blocks go to the innermost scope if it is transient, while realloc and free search outward
 * for the holder. A block that no scope holds is resized or freed without bookkeeping.
 */
#include "cjsonAllocator.h"

#include <cstdlib>

namespace zuxlator {
namespace {

thread_local CjsonCall* tCurrentCall = nullptr;

}  // namespace

CjsonCall::CjsonCall(bool transient) noexcept : outer_(tCurrentCall), transient_(transient) {
  tCurrentCall = this;
}

CjsonCall::~CjsonCall() {
  tCurrentCall = outer_;
  if (completed_) return;
  for (int i = 0; i < count_; ++i) std::free(blocks_[i]);
}

CjsonCall* CjsonCall::current() noexcept { return tCurrentCall; }

void CjsonCall::track(void* block) noexcept {
  if (transient_ && count_ < kMaxBlocks) blocks_[count_++] = block;
}

void** CjsonCall::find(void* block) noexcept {
  for (CjsonCall* call = this; call; call = call->outer_) {
    for (int i = 0; i < call->count_; ++i) {
      if (call->blocks_[i] == block) return &call->blocks_[i];
    }
  }
  return nullptr;
}

void CjsonCall::forget(void** slot) noexcept {
  for (CjsonCall* call = this; call; call = call->outer_) {
    // The last entry fills the gap: forgetting slot 0 of 3 moves entry 2 there and leaves 2.
    if (call->holds(slot)) {
      *slot = call->blocks_[--call->count_];
      return;
    }
  }
}

}  // namespace zuxlator

using zuxlator::CjsonCall;

// Outside a call (lua-cjson's finaliser frees its buffer) nothing is tracked,
// and a failure is returned as lua-cjson's own code expects it.
void* zuxlator_cjsonMalloc(std::size_t size) {
  void* block = std::malloc(size);
  CjsonCall* call = CjsonCall::current();
  if (!call) return block;
  if (!block) throw zuxlator::CjsonOutOfMemory{};
  call->track(block);
  return block;
}

void* zuxlator_cjsonRealloc(void* block, std::size_t size) {
  CjsonCall* call = CjsonCall::current();
  const bool fresh = block == nullptr;
  void** slot = call && !fresh ? call->find(block) : nullptr;
  void* grown = std::realloc(block, size);
  if (!call) return grown;
  // A failed realloc leaves the old block valid and, if tracked, still listed for the destructor
  // to free; null for size 0 is no failure.
  if (!grown && size != 0) throw zuxlator::CjsonOutOfMemory{};
  if (slot && grown)
    *slot = grown;
  else if (slot)
    call->forget(slot);
  else if (fresh)
    call->track(grown);
  return grown;
}

void zuxlator_cjsonFree(void* block) {
  CjsonCall* call = CjsonCall::current();
  if (void** slot = call && block ? call->find(block) : nullptr) call->forget(slot);
  std::free(block);
}
