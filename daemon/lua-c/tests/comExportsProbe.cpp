// Stands in for a library the daemon loads: it binds to the runtime symbols
// that the daemon exports, and to nothing else of the daemon.
#include "comRuntime.h"

extern "C" __attribute__((visibility("default"))) CZUMutex* comExportsProbe_lock() {
  return &g_InterLockedIncDec;
}

extern "C" __attribute__((visibility("default"))) void comExportsProbe_destroy(CZUMutex* mutex) {
  mutex->CZUMutex::~CZUMutex();
}
