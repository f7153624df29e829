#include "dynlib/dynloadCore.h"

#include <dlfcn.h>

namespace zudynlib {
namespace {

constexpr const char* kNullPathText = "null library path";
constexpr const char* kNullHandleText = "null library handle";
constexpr const char* kNullNameText = "null symbol name";

zuerr::StatusJsonBuilder startPayload(zuerr::Status* status, int32_t line, const char* component) {
  zuerr::StatusJsonBuilder builder(status);
  builder.addString("error_constant", kInvalidParameterConstant)
      .addSourceLocation(zuerr::SourceLocation{kUnit, line, component});
  return builder;
}

}  // namespace

void* load(const char* path, int flags, zuerr::Status* status, const char* component) {
  if (status->code < 0) return nullptr;
  // dlopen(NULL) would hand out the whole program instead of a plug-in.
  if (!path) {
    if (zuerr_setCode(status, kInvalidParameterCode))
      startPayload(status, kLoadLine, component)
          .beginObject(kDebugMember)
          .addString("debug", kNullPathText)
          .end();
    return nullptr;
  }
  void* handle = dlopen(path, flags);
  if (handle) return handle;
  if (zuerr_setCode(status, kInvalidParameterCode)) {
    zuerr::StatusJsonBuilder builder = startPayload(status, kLoadLine, component);
    builder.beginObject(kDebugMember).addString("debug", kFailedText).addString("path", path).end();
    zudynlib_addDlerror(builder);
  } else {
    dlerror();
  }
  return nullptr;
}

void* symbol(void* handle, const char* name, zuerr::Status* status, const char* component) {
  if (status->code < 0) return nullptr;
  // A null handle would make dlsym search the whole process.
  if (!handle || !name) {
    if (zuerr_setCode(status, kInvalidParameterCode)) {
      zuerr::StatusJsonBuilder builder = startPayload(status, kSymbolLine, component);
      builder.beginObject(kDebugMember)
          .addString("debug", handle ? kNullNameText : kNullHandleText);
      if (name) builder.addString("zudynlib_symbol", name);
      builder.end();
    }
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle, name);
  if (address) return address;
  if (zuerr_setCode(status, kInvalidParameterCode)) {
    zuerr::StatusJsonBuilder builder = startPayload(status, kSymbolLine, component);
    builder.beginObject(kDebugMember)
        .addString("debug", kFailedText)
        .addString("zudynlib_symbol", name)
        .end();
    zudynlib_addDlerror(builder);
  } else {
    dlerror();
  }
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
