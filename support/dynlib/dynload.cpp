#include "dynlib/dynloadCore.h"

#include <dlfcn.h>

#include "status/errorTable.h"
#include "status/throwError.h"

namespace zudynlib {
namespace {

constexpr const char* kNullPathText = "null library path";
constexpr const char* kNullHandleText = "null library handle";
constexpr const char* kNullNameText = "null symbol name";

// Every failure of the loader is the caller's invalid parameter.
bool setFailure(zuerr::Status* status, int32_t line, const char* component,
                const zuerr::ErrorDetails& details) {
  return zuerr::setError(status, zuerr::errors::kZuorsaInvalidParameter,
                         zuerr::Unit{kUnit, component}.at(line), details);
}

// The failure with the dynamic linker's text behind it. dlerror() is read
// even when the status keeps an earlier error, so that a later failure does
// not report this one's text.
void setLinkerFailure(zuerr::Status* status, int32_t line, const char* component,
                      const zuerr::ErrorDetails& details) {
  if (!setFailure(status, line, component, details)) {
    dlerror();
    return;
  }
  zuerr::StatusJsonBuilder builder(status);
  zudynlib_addDlerror(builder);
}

}  // namespace

void* load(const char* path, int flags, zuerr::Status* status, const char* component) {
  if (status->code < 0) return nullptr;
  // dlopen(NULL) would hand out the whole program instead of a plug-in.
  if (!path) {
    setFailure(status, kLoadLine, component,
               zuerr::ErrorDetails().open(kDebugMember).text("debug", kNullPathText));
    return nullptr;
  }
  void* handle = dlopen(path, flags);
  if (handle) return handle;
  setLinkerFailure(
      status, kLoadLine, component,
      zuerr::ErrorDetails().open(kDebugMember).text("debug", kFailedText).text("path", path));
  return nullptr;
}

void* symbol(void* handle, const char* name, zuerr::Status* status, const char* component) {
  if (status->code < 0) return nullptr;
  // A null handle would make dlsym search the whole process.
  if (!handle || !name) {
    zuerr::ErrorDetails details;
    details.open(kDebugMember).text("debug", handle ? kNullNameText : kNullHandleText);
    if (name) details.text("zudynlib_symbol", name);
    setFailure(status, kSymbolLine, component, details);
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle, name);
  if (address) return address;
  setLinkerFailure(status, kSymbolLine, component,
                   zuerr::ErrorDetails()
                       .open(kDebugMember)
                       .text("debug", kFailedText)
                       .text("zudynlib_symbol", name));
  return nullptr;
}

AutoLib::~AutoLib() {
  if (handle) zudynlib_unload(handle);
}

}  // namespace zudynlib

int zudynlib_unload(void* handle) { return handle ? dlclose(handle) : 0; }

zuerr::StatusJsonBuilder& zudynlib_addDlerror(zuerr::StatusJsonBuilder& builder) {
  const char* text = dlerror();
  return builder.beginObject("internal_error")
      .addString("api", "dlerror")
      .addString("string", text ? text : "")
      .end();
}
