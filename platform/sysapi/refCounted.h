// The IUnknown part shared by the library's objects.
#ifndef ZUSARN_PLATFORM_SYSAPI_REFCOUNTED_H
#define ZUSARN_PLATFORM_SYSAPI_REFCOUNTED_H

#include <atomic>
#include <cstdlib>

#include "include/zusysapi.h"
#include "testControls.h"

namespace zusysapi {

// Interface must derive from IUnknown; the object starts with no reference
// and is deleted with its last one.
template <class Interface, const ZuGuid* kInterfaceId>
class RefCounted : public Interface {
 public:
  RefCounted() { liveObjectCreated(); }
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  zusys::Result QueryInterface(const ZuGuid& iid, void** out) override {
    if (out == nullptr) return zusys::kPointer;
    if (iid == IID_IUnknown || iid == *kInterfaceId) {
      AddRef();
      *out = static_cast<Interface*>(this);
      return zusys::kOk;
    }
    *out = nullptr;
    return zusys::kNoInterface;
  }

  uint32_t AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

  uint32_t Release() override {
    const uint32_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
    // Releasing a dead object would free it twice; stop before memory is corrupted.
    if (before == 0) std::abort();
    if (before == 1) delete this;
    return before - 1;
  }

 protected:
  virtual ~RefCounted() { liveObjectDestroyed(); }

 private:
  std::atomic<uint32_t> count_{0};
};

}  // namespace zusysapi

#endif  // ZUSARN_PLATFORM_SYSAPI_REFCOUNTED_H
