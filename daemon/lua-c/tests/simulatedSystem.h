// Shared by the discovery tests: a description file of the simulated system
// that both the system-configuration library and the simulated adaptor read,
// discovery started on it, the adaptor's test controls, and payload checks.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "simAdaptorTestControls.h"
#include "status/exception.h"
#include "sysapi.h"
#include "zusysapiTestControls.h"

namespace discovery_testing {

using Json = nlohmann::json;

inline std::string adaptorPath(const std::string& name) {
  return std::string(SIMRA_LIBRARY_DIR) + "/lib" + name + ".so";
}

// The example system with its adaptor named by full path, so that no
// library search path is needed.
inline Json exampleSystem() {
  std::ifstream in(SIMPXI_SYSTEM_FILE);
  Json system = Json::parse(in);
  for (Json& device : system["devices"]) {
    device["adaptor"] = adaptorPath("simra3");
  }
  return system;
}

inline std::string deviceId(const std::string& adaptor, const std::string& deviceName) {
  return "/" + adaptorPath(adaptor) + "(" + deviceName + ")";
}

// A private directory holding the description; both stand-ins are pointed
// at it through their environment variables. `watched` false names a file in
// a directory that only comes into being with the first write, which the
// library does not watch.
class DescriptionFile {
 public:
  explicit DescriptionFile(bool watched = true) {
    std::string pattern = std::string("/tmp/zusarn-discovery-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    directory_ = watched ? root_ : root_ + "/late";
    path_ = directory_ + "/system.json";
    ::setenv("ZUSYSAPI_SYSTEM_FILE", path_.c_str(), 1);
    ::setenv("ZUSARN_SIMPXI_SYSTEM", path_.c_str(), 1);
  }
  ~DescriptionFile() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  DescriptionFile(const DescriptionFile&) = delete;
  DescriptionFile& operator=(const DescriptionFile&) = delete;

  // Written beside and renamed over, so that no reader sees half a file.
  void write(const Json& system) const {
    std::filesystem::create_directories(directory_);
    const std::string temporary = directory_ + "/system.json.new";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << system.dump(1);
    }
    std::filesystem::rename(temporary, path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string root_;
  std::string directory_;
  std::string path_;
};

// Discovery started on a description, torn down as the daemon does.
class Discovery : public ::testing::Test {
 protected:
  void start(const Json& system) {
    file_.write(system);
    zusarn::sysapi::initialize();
    started_ = true;
  }
  void TearDown() override {
    zusarn::sysapi::testing::setRebuildHook(nullptr);
    if (started_) {
      zusarn::sysapi::shutdown();
      zusarn::sysapi::releaseInterfaces();
    }
    zusysapi_test_reset();
  }

  DescriptionFile file_;
  bool started_ = false;
};

// Lets the batching thread's first refresh, due 100 ms after start, finish
// before a test drives rebuilds or arms adaptor failures itself; that refresh
// rebuilds when it begins before the test's first query published.
inline void settle() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// The simulated adaptor library's test controls.
class SimAdaptorControls {
 public:
  explicit SimAdaptorControls(const std::string& name = "simra3")
      : handle_(dlopen(adaptorPath(name).c_str(), RTLD_NOW)) {
    if (!handle_) return;
    reset_ = reinterpret_cast<decltype(reset_)>(dlsym(handle_, "simra_test_reset"));
    injectFailure_ =
        reinterpret_cast<decltype(injectFailure_)>(dlsym(handle_, "simra_test_injectFailure"));
    callCount_ = reinterpret_cast<decltype(callCount_)>(dlsym(handle_, "simra_test_callCount"));
    misuseCount_ =
        reinterpret_cast<decltype(misuseCount_)>(dlsym(handle_, "simra_test_misuseCount"));
  }
  ~SimAdaptorControls() {
    if (handle_) dlclose(handle_);
  }
  SimAdaptorControls(const SimAdaptorControls&) = delete;
  SimAdaptorControls& operator=(const SimAdaptorControls&) = delete;

  bool ready() const { return reset_ && injectFailure_ && callCount_ && misuseCount_; }
  void reset() { reset_(); }
  int injectFailure(const char* entryPoint, uint32_t nthCall, int32_t code) {
    return injectFailure_(entryPoint, nthCall, code);
  }
  uint64_t callCount(const char* entryPoint) { return callCount_(entryPoint); }
  uint64_t misuseCount(const char* kind) { return misuseCount_(kind); }

 private:
  void* handle_;
  void (*reset_)() = nullptr;
  int (*injectFailure_)(const char*, uint32_t, int32_t) = nullptr;
  uint64_t (*callCount_)(const char*) = nullptr;
  uint64_t (*misuseCount_)(const char*) = nullptr;
};

// Runs f, which must throw a zuerr exception; returns its code and payload.
struct Failure {
  int32_t code = 0;
  Json payload;
};
inline Failure failureOf(const std::function<void()>& f) {
  Failure failure;
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const zuerr::ExceptionBase& error) {
    failure.code = error.status()->code;
    const char* text = error.status()->json;
    failure.payload = Json::parse(text ? text : "{}", nullptr, false);
  }
  return failure;
}

// Polls until the condition holds or the generous bound passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline Json terminal(const std::string& name, Json attributes = Json::object()) {
  attributes["name"] = name;
  return attributes;
}

// A device served by the named simulated adaptor library.
inline Json device(const std::string& deviceName, Json members = Json::object(),
                   const std::string& adaptor = "simra3") {
  members["deviceName"] = deviceName;
  members["adaptor"] = adaptorPath(adaptor);
  if (!members.contains("terminals")) members["terminals"] = Json::array({terminal("PFI0")});
  return members;
}

inline Json systemOf(Json devices) {
  return Json{{"name", "test system"}, {"devices", std::move(devices)}};
}

}  // namespace discovery_testing
