// The library's translator entry: finds the translator that the manager
// asks for in the exported list and lets its factory create it.
#include "exported.h"

#include <cstring>

#include "luaNative.h"
#include "status/throwError.h"

namespace zuxlator {
namespace {

constexpr zuerr::Unit kExportedUnit{"exported", ZU_COMPONENT};
constexpr int32_t kNotFoundLine = 45;
constexpr const char* kNotFoundText = "could not find xlator";
constexpr const char* kNullArgumentText = "name and registrationInfo must not be null";

// The empty list is a head that points at itself. Its initialiser is constant, so the list is
// usable before the static ExportedTranslator objects of other source files are constructed.
zuxlator_ExportedEntry g_exportedHead = {&g_exportedHead, &g_exportedHead, nullptr, nullptr};

void refuse(zuerr::Status* status, const char* text, const char* name,
            const char* registrationInfo) {
  zuerr::ErrorDetails details;
  details.open("zuxlator_debug").text("zuxlator_exported", text);
  // A null argument is left out, so the details show which one was missing.
  if (name) details.text("name", name);
  if (registrationInfo) details.text("registrationInfo", registrationInfo);
  zuerr::setError(status, zuerr::errors::kZuorsaInvalidParameter, kExportedUnit.at(kNotFoundLine),
                  details);
}

}  // namespace

zuxlator_ExportedEntry& exportedListHead() { return g_exportedHead; }

void linkExportedEntry(zuxlator_ExportedEntry& entry) {
  zuxlator_ExportedEntry& head = g_exportedHead;
  entry.prev = head.prev;
  entry.next = &head;
  // The old tail must be reached through head.prev before the next line overwrites it. In an empty
  // list head.prev is the head itself, so this sets head.next.
  head.prev->next = &entry;
  head.prev = &entry;
}

void unlinkExportedEntry(zuxlator_ExportedEntry& entry) {
  // Makes a second unlink harmless.
  if (entry.next == &entry) return;
  entry.prev->next = entry.next;
  entry.next->prev = entry.prev;
  entry.next = entry.prev = &entry;
}

ExportedTranslator::ExportedTranslator(const char* name, zuxlator_FactoryFn factory)
    : entry_{&entry_, &entry_, name, factory} {
  // The neighbours now hold the address of entry_, so the object must not move. Only the pointer
  // to name is kept, so that text has to outlive the entry.
  linkExportedEntry(entry_);
}

ExportedTranslator::~ExportedTranslator() { unlinkExportedEntry(entry_); }

}  // namespace zuxlator

extern "C" zuxlator_Translator* zuxlator_exported_create(const char* name,
                                                         const char* registrationInfo,
                                                         zuerr_Status* status) {
  // An error already in status is kept, and no factory runs.
  if (status == nullptr || status->code < 0) return nullptr;
  zuxlator_Translator* translator = nullptr;
  zuxlator::runCatching(status, zuxlator::kExportedUnit.at(zuxlator::kNotFoundLine), [&] {
    if (!name || !registrationInfo) {
      zuxlator::refuse(status, zuxlator::kNullArgumentText, name, registrationInfo);
      return;
    }
    const zuxlator_ExportedEntry& head = zuxlator::exportedListHead();
    for (const zuxlator_ExportedEntry* entry = head.next; entry != &head; entry = entry->next) {
      // Entries are tried in link order, so of two with the same name the first linked is used.
      if (std::strcmp(entry->name, name) == 0) {
        // The factory gets the entry's own name pointer, not the caller's.
        translator = entry->factory(entry->name, registrationInfo, status);
        return;
      }
    }
    zuxlator::refuse(status, zuxlator::kNotFoundText, name, registrationInfo);
  });
  return translator;
}
