/* SarnUtils.h must stay usable from adaptors written in C. */
#include <stddef.h>
#include <stdio.h>

#include "SarnUtils.h"

/* Turns the X-macro's entry names into strings and drops the set, so the index in names is the
   position in the daemon's table. */
#define SARNUTILS_C_NAME(entry, set) #entry,
static const char* const names[] = {ZUSARN_RA_FOR_EACH_ENTRY_POINT(SARNUTILS_C_NAME)};
#undef SARNUTILS_C_NAME

_Static_assert(sizeof names / sizeof names[0] == ZUSARN_RA_ENTRY_POINT_COUNT,
               "one name per entry point");
_Static_assert(offsetof(zusarn_DemotionContext, table) == 0,
               "an adaptor finds the table at the start of the context");

/* An index of 22 or above gives NULL instead of reading past names. */
const char* sarnUtilsFromC_entryPointName(size_t index) {
  return index < ZUSARN_RA_ENTRY_POINT_COUNT ? names[index] : NULL;
}

/* Hands back snprintf's length without the NUL, so 256 or more means a truncated symbol. */
int sarnUtilsFromC_formatSymbol(char* buffer, const char* adaptor, const char* entry) {
  return snprintf(buffer, ZUSARN_RA_SYMBOL_BUFFER_SIZE, ZUSARN_RA_SYMBOL_FORMAT, adaptor, entry);
}

zusarn_ra_calculateRoute_fn sarnUtilsFromC_noCalculateRoute(void) { return NULL; }
