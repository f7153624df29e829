/*
 * Finds plug-in descriptors, turns their sections into list entries and drives the entries through
 * load, initialize, start, stop and cleanup. Discovery appends unbound entries; loading then opens
 * each new entry's library, resolves its five functions by name and calls initialize before it
 * turns to the next entry. Failures travel in a status: once it holds a negative code, further
 * symbol lookups are skipped, so one check covers several steps. Entries that fail to load, bind,
 * initialize or start leave the list, which lets the stop and cleanup loops call the function
 * pointers unchecked.
 */
#include "subServices.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "dynlib/dynload.h"
#include "ini/ini.h"
#include "paths/stdpath_util.h"
#include "quarks/debugOutput.h"

namespace zusarn {

namespace {

constexpr const char* kDirectory = "/sarn/sub-services";
constexpr const char* kDescriptorSuffix = ".ini";
// Four characters of suffix and at least one before it: "a.ini" qualifies, a file named just
// ".ini" does not.
constexpr std::size_t kDescriptorMinimumLength = 5;
constexpr const char* kPathKey = "Path";
// Section name, then function: "sample" and "start" give "zusarn_ss_sample_start".
constexpr const char* kSymbolFormat = "zusarn_ss_%s_%s";
constexpr const char* kMissingFunctionText = "Couldn't load sub-service function [%s].\n";

constexpr const char* kGetAPIVersion = "getAPIVersion";
constexpr const char* kInitialize = "initialize";
constexpr const char* kStart = "start";
constexpr const char* kStop = "stop";
constexpr const char* kCleanup = "cleanup";

// A status handed to one call and freed after it, whatever it holds.
struct CallStatus : zuerr::Status {
  CallStatus() : zuerr::Status{0, 0, zuerr_defaultReallocate, nullptr} {}
  // A copy would share the status's contents, and both destructors would release them.
  CallStatus(const CallStatus&) = delete;
  CallStatus& operator=(const CallStatus&) = delete;
  ~CallStatus() {
    if (reallocate) reallocate(this, 0);
  }
};

// Taking the array by reference keeps sizeof at the full 512 bytes; for a pointer parameter it
// would be the size of the pointer.
void formatSymbol(char (&symbol)[kSubServiceSymbolSize], const char* name, const char* function) {
  std::snprintf(symbol, sizeof symbol, kSymbolFormat, name, function);
}

void reportMissingFunction(const char* name, const char* function) {
  char symbol[kSubServiceSymbolSize];
  formatSymbol(symbol, name, function);
  zuorsa::debugPrintf(kMissingFunctionText, symbol);
}

// Function is deduced from the slot, so the untyped address is cast to exactly the type of the
// field it fills. On failure the slot becomes null.
template <class Function>
void bind(Function*& slot, const SubService& entry, const char* function, zuerr::Status* status) {
  slot = reinterpret_cast<Function*>(
      resolveSubServiceFunction(*entry.library, entry.name, function, status));
}

struct DocumentFree {
  void operator()(IniDocument* document) const { ini_free(document); }
};

struct DirectoryClose {
  void operator()(DIR* directory) const { closedir(directory); }
};

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

void loadEntries(SubServiceList::iterator entry) {
  SubServiceList& list = subServiceList();
  while (entry != list.end()) {
    {
      CallStatus status;
      entry->library->handle = zudynlib_load(entry->path, RTLD_NOW, &status);
      // Shares the status with the load above: if that failed, no lookup takes place and the check
      // below catches either failure.
      bind(entry->getAPIVersion, *entry, kGetAPIVersion, &status);
      if (status.code < 0) {
        entry = eraseSubService(entry);
        continue;
      }
      // Called before the other four are bound, so a library lacking one of those has still had
      // this call.
      entry->getAPIVersion();
      // After the first of these four fails, the rest are not looked up, so a single missing
      // symbol is reported.
      bind(entry->initialize, *entry, kInitialize, &status);
      bind(entry->start, *entry, kStart, &status);
      bind(entry->stop, *entry, kStop, &status);
      bind(entry->cleanup, *entry, kCleanup, &status);
      if (status.code < 0) {
        entry = eraseSubService(entry);
        continue;
      }
    }
    // A new status, so that initialize does not see a warning left by loading or binding.
    CallStatus status;
    entry->initialize(&status);
    if (status.code < 0)
      entry = eraseSubService(entry);
    else
      ++entry;
  }
}

}  // namespace

SubServiceList& subServiceList() {
  static SubServiceList list;
  return list;
}

void discoverSubServices(SubServiceList& list) {
  std::string shareDirectory;
  {
    CallStatus status;
    zudorn_sharedDir(shareDirectory, &status);
    // Without a share directory the list stays as it was, and start-up goes on.
    if (status.code < 0) return;
  }
  discoverSubServices(list, shareDirectory);
}

void discoverSubServices(SubServiceList& list, const std::string& shareDirectory) {
  const std::string directoryPath = shareDirectory + kDirectory;
  std::unique_ptr<DIR, DirectoryClose> directory(opendir(directoryPath.c_str()));
  if (!directory) return;
  const std::size_t suffixLength = std::strlen(kDescriptorSuffix);
  while (const dirent* found = readdir(directory.get())) {
    const std::size_t length = std::strlen(found->d_name);
    // The length test must come first: it keeps the offset of the suffix from falling before the
    // start of the name.
    if (length < kDescriptorMinimumLength ||
        std::memcmp(found->d_name + length - suffixLength, kDescriptorSuffix, suffixLength) != 0)
      continue;
    readSubServiceIni(list, (directoryPath + "/" + found->d_name).c_str());
  }
}

void readSubServiceIni(SubServiceList& list, const char* path) {
  // Opening a FIFO or a device for reading could block start-up for good;
  // only a regular file is a descriptor.
  const int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return;
  struct stat info;
  // Checks the opened descriptor, not the path, so the file examined is the one that gets read.
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(descriptor);
    return;
  }
  // On success the stream owns the descriptor and closes it; the explicit close below is for a
  // failed fdopen.
  std::unique_ptr<std::FILE, FileClose> stream(::fdopen(descriptor, "rb"));
  if (!stream) {
    ::close(descriptor);
    return;
  }
  readSubServiceIniStream(list, stream.get());
}

void readSubServiceIniStream(SubServiceList& list, std::FILE* stream) {
  std::unique_ptr<IniDocument, DocumentFree> document(ini_new(0));
  if (!document || ini_loadStream(document.get(), stream) != 0) return;
  const int sections = ini_sectionCount(document.get());
  // Sections count from 1, and the last index equals the count.
  for (int index = 1; index <= sections; ++index) {
    const char* name = ini_sectionName(document.get(), index, nullptr);
    if (!name || !ini_hasKey(document.get(), name, kPathKey)) continue;
    char* value = nullptr;
    if (ini_getString(document.get(), name, kPathKey, &value) != 1 || !value) continue;
    const std::size_t nameLength = std::strlen(name);
    const std::size_t pathLength = std::strlen(value);
    // A length of 127 still fits with its NUL in 128 bytes; 128 does not.
    if (nameLength >= kSubServiceFieldSize || pathLength >= kSubServiceFieldSize) {
      reportMissingFunction(name, kGetAPIVersion);
      continue;
    }
    // Value-initialised, so the five function pointers start out null.
    SubService& entry = list.emplace_back();
    entry.library = zudynlib::makeAutoLib();
    std::memcpy(entry.name, name, nameLength + 1);
    std::memcpy(entry.path, value, pathLength + 1);
  }
}

void loadSubServices() {
  SubServiceList& list = subServiceList();
  // New entries are appended, so the old size marks the first of them. With nothing found, the
  // start position is the list's end and no entry is loaded.
  const std::size_t known = list.size();
  discoverSubServices(list);
  loadEntries(std::next(list.begin(), static_cast<std::ptrdiff_t>(known)));
}

void loadSubServices(const std::string& shareDirectory) {
  SubServiceList& list = subServiceList();
  const std::size_t known = list.size();
  discoverSubServices(list, shareDirectory);
  loadEntries(std::next(list.begin(), static_cast<std::ptrdiff_t>(known)));
}

void startSubServices() {
  SubServiceList& list = subServiceList();
  for (auto entry = list.begin(); entry != list.end();) {
    bool failed;
    {
      CallStatus status;
      entry->start(&status);
      // The result is copied out so that the status is released while the library that filled it
      // is still loaded; erasing below may unload it.
      failed = status.code < 0;
    }
    if (failed) {
      entry->cleanup();
      entry = eraseSubService(entry);
    } else {
      ++entry;
    }
  }
}

void stopSubServices() {
  // Entries stay listed and their libraries loaded, because cleanup has yet to be called in them.
  for (SubService& entry : subServiceList()) entry.stop();
}

void cleanupSubServices() {
  SubServiceList& list = subServiceList();
  for (SubService& entry : list) entry.cleanup();
  // Cleared after the whole loop, so no library goes away before the last cleanup has returned.
  list.clear();
}

void* resolveSubServiceFunction(const zudynlib::AutoLib& library, const char* name,
                                const char* function, zuerr::Status* status) {
  if (status->code < 0) return nullptr;
  char symbol[kSubServiceSymbolSize];
  formatSymbol(symbol, name, function);
  void* address = zudynlib_symbol(library.handle, symbol, status);
  if (!address) zuorsa::debugPrintf(kMissingFunctionText, symbol);
  return address;
}

SubServiceList::iterator eraseSubService(SubServiceList::iterator entry) {
  return subServiceList().erase(entry);
}

}  // namespace zusarn
