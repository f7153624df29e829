// The loader's compiled part: the workers, which take the deliverable's name
// from their caller, the closing side and AutoLib. Code that loads includes
// dynlib/dynload.h.
#pragma once

#include <memory>

#include "status/status.h"

namespace zudynlib {

constexpr const char* kUnit = "dynload";
constexpr int32_t kLoadLine = 110;
constexpr int32_t kSymbolLine = 185;
constexpr const char* kDebugMember = "zudynlib_debug";
// Both failures carry this text; the symbol lookup names the symbol beside it.
constexpr const char* kFailedText = "failed to zudynlib_load library";

// The workers behind the inline entry points; component names the deliverable.
void* load(const char* path, int flags, zuerr::Status* status, const char* component);
void* symbol(void* handle, const char* name, zuerr::Status* status, const char* component);

// Owns one loaded library and closes it when destroyed. Always lives inside a
// shared owner (makeAutoLib): users store the handle after a successful load,
// and the library is closed when the last shared reference goes.
class AutoLib {
 public:
  AutoLib() noexcept = default;
  AutoLib(const AutoLib&) = delete;
  AutoLib& operator=(const AutoLib&) = delete;
  ~AutoLib();

  void* handle = nullptr;
};

using AutoLibPtr = std::shared_ptr<AutoLib>;

// An empty AutoLib and its reference count in one allocation.
inline AutoLibPtr makeAutoLib() { return std::make_shared<AutoLib>(); }

}  // namespace zudynlib

// dlclose; a null handle is left alone. Returns dlclose's result (0 for null).
int zudynlib_unload(void* handle);

// Appends "internal_error":{"api":"dlerror","string":<dlerror() or "">} and
// leaves the builder after the object.
zuerr::StatusJsonBuilder& zudynlib_addDlerror(zuerr::StatusJsonBuilder& builder);
