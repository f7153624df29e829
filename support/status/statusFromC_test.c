/* Plug-ins written in C use the status record through this header alone. */
#include <string.h>

#include "status/status.h"

int zuerr_statusFromC(void);

/* Behaves like the default allocator but has its own address, which is all that zuerr_mergeStatus
   compares. */
static bool otherAllocator(zuerr_Status* status, uint32_t newCapacity) {
  return zuerr_defaultReallocate(status, newCapacity);
}

/* Returns 0 on success, otherwise one bit for each group of checks that failed. */
int zuerr_statusFromC(void) {
  int failures = 0;
  zuerr_Status status = ZUERR_STATUS_INIT;
  zuerr_SourceLocation where = {"cunit", 7, "zusarn"};
  if (!zuerr_setCodeWithLocation(&status, -5, &where, NULL)) failures |= 1;
  if (!status.json ||
      strcmp(status.json, "{\"file\":\"cunit\",\"line\":7,\"component\":\"zusarn\"}") != 0) {
    failures |= 2;
  }

  zuerr_Status copy = ZUERR_STATUS_INIT;
  copy.reallocate = otherAllocator;
  bool ok = true;
  /* Since the allocators differ, the payload must have been copied, and status still holds its own
     text. */
  if (!zuerr_mergeStatus(&copy, &status, &ok) || !ok || !status.json || !copy.json ||
      strcmp(copy.json, status.json) != 0) {
    failures |= 4;
  }

  /* Each buffer is released through the function of the status that holds it. */
  status.reallocate(&status, 0);
  copy.reallocate(&copy, 0);
  if (status.json || status.capacity || copy.json) failures |= 8;
  return failures;
}
