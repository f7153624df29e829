// Host of the optional sub-service plug-ins: libraries described by .ini files
// under the share directory, loaded and started at start-up, stopped and
// cleaned up at teardown. All of it runs on the main thread while no RPC
// thread runs, so the list has no lock.
#pragma once

#include <cstddef>
#include <cstdio>
#include <list>
#include <string>

#include "dynlib/dynloadCore.h"
#include "status/status.h"

namespace zusarn {

// Both text fields of an entry hold at most this many bytes, NUL included.
constexpr std::size_t kSubServiceFieldSize = 128;
// Entry-point symbols are formatted into a buffer of this size (longer ones are cut).
constexpr std::size_t kSubServiceSymbolSize = 512;

struct SubService {
  char name[kSubServiceFieldSize];
  char path[kSubServiceFieldSize];
  zudynlib::AutoLibPtr library;
  void (*initialize)(zuerr::Status* status);
  void (*start)(zuerr::Status* status);
  void (*stop)();
  void (*cleanup)();
  // Any integer-returning function serves; the result is never looked at.
  int (*getAPIVersion)();
};

// Kept in the order the descriptors were found.
using SubServiceList = std::list<SubService>;

// The process-global list that the daemon's phases work on.
SubServiceList& subServiceList();

// Scans the share directory's sub-service directory; a missing one adds nothing.
void discoverSubServices(SubServiceList& list);
void discoverSubServices(SubServiceList& list, const std::string& shareDirectory);

// Appends one entry per section with a "Path" key, in section order. A file
// that cannot be read (or is no regular file) adds nothing. A section whose
// name or path does not fit its field is skipped with the missing-function
// line for its getAPIVersion symbol: a cut name or path would stand for a
// different sub-service or library.
void readSubServiceIni(SubServiceList& list, const char* path);
// The same from an open stream; the reader's file checks are the caller's.
void readSubServiceIniStream(SubServiceList& list, std::FILE* stream);

// Discovers into the global list, then loads, binds and initialises every
// entry, erasing those that fail.
void loadSubServices();
void loadSubServices(const std::string& shareDirectory);
// Starts every entry; one whose start fails is cleaned up and erased.
void startSubServices();
void stopSubServices();
// Cleans up every entry, then empties the list (unloading the libraries).
void cleanupSubServices();

// The address of "zusarn_ss_<name>_<function>" in the library, or null: at
// once when the status already holds an error, otherwise with -52005 in the
// status and the missing-function line on the debug output.
void* resolveSubServiceFunction(const zudynlib::AutoLib& library, const char* name,
                                const char* function, zuerr::Status* status);

// Unlinks the entry from the global list and frees it, releasing its library
// holder. Returns the entry after it.
SubServiceList::iterator eraseSubService(SubServiceList::iterator entry);

}  // namespace zusarn
