/* The translator entry that the translator manager calls, and the function
 * table every translator hands out. The layout of zuxlator_Translator is
 * shared with the manager; this header compiles as C. */
#ifndef ZUSARN_TRANSLATOR_ZUXLATOR_H
#define ZUSARN_TRANSLATOR_ZUXLATOR_H

#include <stddef.h>
#include <stdint.h>

#include "status/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*zuxlator_ReallocFn)(void* old, size_t size, void* ctx, zuerr_Status* status);

typedef struct zuxlator_Translator zuxlator_Translator;
struct zuxlator_Translator {
  uint64_t size; /* 32: the four words of the table */
  void (*destroy)(zuxlator_Translator* self);
  char* (*getStaticDesc)(zuxlator_Translator* self, int32_t code, uint32_t langAde,
                         zuxlator_ReallocFn realloc, void* ctx, zuerr_Status* status);
  char* (*getDynamicDesc)(zuxlator_Translator* self, const char* statusJson, uint32_t langAde,
                          const char* format, zuxlator_ReallocFn realloc, void* ctx,
                          zuerr_Status* status);
};

__attribute__((visibility("default"))) zuxlator_Translator* zuxlator_exported_create(
    const char* name, const char* registrationInfo, zuerr_Status* status);

#ifdef __cplusplus
}
#endif

#endif
