// Adaptor and sub-service loads happen on several threads at once: each
// failure must carry its own linker text, and a library shared between
// threads is closed once, by whichever thread lets go last.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dynlib/dynload.h"

// The dynamic linker serialises dlopen and dlclose with a lock of its own,
// which ThreadSanitizer cannot see; its bookkeeping allocations would
// otherwise show up as races between the loading threads.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:ld-linux-x86-64.so.2\n";
}

namespace {

const char* const kPlugin = ZUDYNLIB_TEST_PLUGIN;

struct OwnedStatus : zuerr::Status {
  OwnedStatus() : zuerr::Status{0, 0, zuerr_defaultReallocate, nullptr} {}
  ~OwnedStatus() { reallocate(this, 0); }
};

bool pluginLoaded() {
  void* handle = dlopen(kPlugin, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(DynloadThreads, FailuresKeepTheirOwnLinkerText) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      const std::string path = "/nonexistent/libzudynlib_thread" + std::to_string(t) + ".so";
      const std::string symbolName = "zudynlib_absent_" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        OwnedStatus loadStatus;
        zudynlib_load(path.c_str(), RTLD_NOW, &loadStatus);
        auto load = nlohmann::json::parse(loadStatus.json);
        if (load["internal_error"]["string"].get<std::string>().find(path) == std::string::npos)
          ++mismatches;

        OwnedStatus symbolStatus;
        void* handle = zudynlib_load(kPlugin, RTLD_NOW, &symbolStatus);
        zudynlib_symbol(handle, symbolName.c_str(), &symbolStatus);
        auto lookup = nlohmann::json::parse(symbolStatus.json);
        if (lookup["internal_error"]["string"].get<std::string>().find(symbolName) ==
            std::string::npos)
          ++mismatches;
        zudynlib_unload(handle);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_FALSE(pluginLoaded());
}

TEST(DynloadThreads, SharedAutoLibClosesOnceAfterTheLastThread) {
  OwnedStatus status;
  zudynlib::AutoLibPtr library = zudynlib::makeAutoLib();
  library->handle = zudynlib_load(kPlugin, RTLD_NOW, &status);
  ASSERT_NE(library->handle, nullptr);
  constexpr int kThreads = 6;
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([copy = library, &found]() mutable {
      for (int round = 0; round < 500; ++round) {
        zudynlib::AutoLibPtr local = copy;
        OwnedStatus lookup;
        auto answer = reinterpret_cast<int (*)()>(
            zudynlib_symbol(local->handle, "zudynlib_test_answer", &lookup));
        if (answer && answer() == 42) ++found;
      }
      copy.reset();
    });
  }
  library.reset();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found.load(), kThreads * 500);
  EXPECT_FALSE(pluginLoaded());
}

}  // namespace
