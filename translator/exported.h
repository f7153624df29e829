// The process-wide list of the translators this library exports, behind
// zuxlator_exported_create. Entries are linked by static initialisers when
// the library is loaded and unlinked by their exit handlers when it is
// unloaded; nothing else writes the list, so it has no lock.
#pragma once

#include "zuxlator.h"

extern "C" {

typedef zuxlator_Translator* (*zuxlator_FactoryFn)(const char* name, const char* registrationInfo,
                                                   zuerr_Status* status);

// A node of the circular list around the sentinel head; an unlinked entry
// points at itself.
struct zuxlator_ExportedEntry {
  zuxlator_ExportedEntry* next;
  zuxlator_ExportedEntry* prev;
  const char* name;
  zuxlator_FactoryFn factory;
};

}  // extern "C"

namespace zuxlator {

zuxlator_ExportedEntry& exportedListHead();

// Appends entry at the tail.
void linkExportedEntry(zuxlator_ExportedEntry& entry);
// Unlinks entry when it is linked and points it at itself.
void unlinkExportedEntry(zuxlator_ExportedEntry& entry);

// Links its entry for as long as it lives; a static one links it when the
// library is loaded and unlinks it from the exit handler at unload.
class ExportedTranslator {
 public:
  ExportedTranslator(const char* name, zuxlator_FactoryFn factory);
  ~ExportedTranslator();
  ExportedTranslator(const ExportedTranslator&) = delete;
  ExportedTranslator& operator=(const ExportedTranslator&) = delete;

 private:
  zuxlator_ExportedEntry entry_;
};

}  // namespace zuxlator
