// The library's translator entry. No translator is registered yet, so every
// name is refused.
#include "zuxlator.h"

extern "C" zuxlator_Translator* zuxlator_exported_create(const char* name,
                                                         const char* registrationInfo,
                                                         zuerr_Status* status) {
  (void)name;
  (void)registrationInfo;
  if (status == nullptr || status->code < 0) {
    return nullptr;
  }
  zuerr_setCode(status, -52005);
  return nullptr;
}
