// The one layer through which plug-in libraries are opened, searched and
// closed. Failures never throw: they go into the status, with the dynamic
// linker's own text, and the result is null. The entry points are inline so
// that their payloads name the deliverable being built (ZU_COMPONENT).
#pragma once

#include "dynlib/dynloadCore.h"

// dlopen(path, flags); null with -52005 on failure. Null at once when the
// status already holds an error.
inline void* zudynlib_load(const char* path, int flags, zuerr::Status* status) {
  return zudynlib::load(path, flags, status, ZU_COMPONENT);
}

// dlsym in one library; null with -52005 when the symbol is missing or the
// handle is null. Null at once when the status already holds an error.
inline void* zudynlib_symbol(void* handle, const char* name, zuerr::Status* status) {
  return zudynlib::symbol(handle, name, status, ZU_COMPONENT);
}
