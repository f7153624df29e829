/*
 * Checks the daemon's symbol exports from both sides. A small probe library is loaded and must
 * bind to the daemon's own count lock and mutex destructor, and a table of mangled names then pins
 * which symbols the dynamic linker can find.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "comRuntime.h"

namespace {

struct LoadedProbe {
  void* handle = dlopen(COM_EXPORTS_PROBE, RTLD_NOW | RTLD_LOCAL);
  ~LoadedProbe() {
    if (handle) dlclose(handle);
  }
};

TEST(ComExports, LoadedLibraryBindsToTheDaemonsLockAndMutexDestructor) {
  LoadedProbe probe;
  // RTLD_NOW fails when one of the probe's undefined symbols is not exported.
  ASSERT_NE(probe.handle, nullptr) << dlerror();

  auto lockAddress = reinterpret_cast<CZUMutex* (*)()>(dlsym(probe.handle, "comExportsProbe_lock"));
  auto destroy =
      reinterpret_cast<void (*)(CZUMutex*)>(dlsym(probe.handle, "comExportsProbe_destroy"));
  ASSERT_NE(lockAddress, nullptr);
  ASSERT_NE(destroy, nullptr);
  // A second copy of the lock in the library would have another address, and the two sides would
  // then not exclude each other.
  EXPECT_EQ(lockAddress(), &g_InterLockedIncDec);

  // The destructor reached through the library frees the record (LeakSanitizer).
  alignas(CZUMutex) unsigned char storage[sizeof(CZUMutex)];
  // Built in local storage because destroy must only run the destructor; the memory itself is not
  // from the heap.
  CZUMutex* mutex = new (storage) CZUMutex();
  ASSERT_TRUE(mutex->isValid());
  mutex->lock();
  mutex->unlock();
  destroy(mutex);
}

TEST(ComExports, OnlyTheListedSymbolsAreExported) {
  struct Case {
    const char* symbol;
    bool exported;
  };
  const Case cases[] = {
      {"g_InterLockedIncDec", true},  {"_ZN8CZUMutexD1Ev", true},
      {"_ZN8CZUMutexD2Ev", true},     {"_ZN8CZUMutexD0Ev", true},
      {"_ZN8CZUMutex4lockEv", false}, {"_ZN8CZUMutex6unlockEv", false},
      {"_ZN8CZUMutexC1Ev", false},    {"_Z15comRuntimeReadyv", false},
  };
  for (const Case& c : cases) {
    // Searches the global scope only, which the probe's RTLD_LOCAL load does not join.
    void* address = dlsym(RTLD_DEFAULT, c.symbol);
    EXPECT_EQ(address != nullptr, c.exported) << c.symbol;
  }
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "g_InterLockedIncDec"), static_cast<void*>(&g_InterLockedIncDec));
}

}  // namespace
