// Exports "vekator_zusarn", the translator that the daemon names in every
// status payload it annotates. Linked whole into the library (an object
// library), so that this initialiser is never dropped.
#include "exported.h"
#include "zuxlatorlua.h"

namespace {

zuxlator_Translator* createVekator(const char* name, const char* registrationInfo,
                                   zuerr_Status* status) {
  return zuxlator::createVekatorXlator(name, registrationInfo, status);
}

zuxlator::ExportedTranslator g_vekatorZusarn("vekator_zusarn", createVekator);

}  // namespace
