// Shared by the runner's tests: sessions (a runner with its demotion handler)
// on a simulated system described in a private file, the simulated adaptor's
// test controls, and the checks every test ends with.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "DemotionHandler.h"
#include "simulatedSystem.h"

namespace runner_testing {

using discovery_testing::adaptorPath;
using discovery_testing::Json;

// Every control of one simulated adaptor library.
class Simulator {
 public:
  // If the process has already loaded this library, dlopen returns the same instance, so the
  // controls act on the state the runner works with. A failed load leaves every slot null and
  // shows up in ready(), not here.
  explicit Simulator(const std::string& name = "simra3")
      : handle_(dlopen(adaptorPath(name).c_str(), RTLD_NOW)) {
    if (!handle_) return;
    bind(reset_, "simra_test_reset");
    bind(injectFailure_, "simra_test_injectFailure");
    bind(injectReply_, "simra_test_injectReply");
    bind(injectDemotion_, "simra_test_injectDemotion");
    bind(demoteFromThread_, "simra_test_demoteFromThread");
    bind(callCount_, "simra_test_callCount");
    bind(journal_, "simra_test_journal");
    bind(state_, "simra_test_state");
    bind(checkNoDoubleDrive_, "simra_test_checkNoDoubleDrive");
    bind(misuseCount_, "simra_test_misuseCount");
  }
  // Gives back this object's own dlopen reference; the library stays loaded while others still
  // hold one.
  ~Simulator() {
    if (handle_) dlclose(handle_);
  }
  // A copy would close the same handle a second time.
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The calls below go through these pointers unchecked, so a test must see true here first. It is
  // false both when the library did not load and when a single control is missing from it.
  bool ready() const {
    return reset_ && injectFailure_ && injectReply_ && injectDemotion_ && demoteFromThread_ &&
           callCount_ && journal_ && state_ && checkNoDoubleDrive_ && misuseCount_;
  }
  void reset() { reset_(); }
  int injectFailure(const char* entry, uint32_t nth, int32_t code) {
    return injectFailure_(entry, nth, code);
  }
  int injectReply(const char* entry, uint32_t nth, const char* reply) {
    return injectReply_(entry, nth, reply);
  }
  int injectDemotion(const char* entry, uint32_t nth, int32_t reason) {
    return injectDemotion_(entry, nth, reason);
  }
  int demoteFromThread(uint64_t session, int32_t reason) {
    return demoteFromThread_(session, reason);
  }
  uint64_t callCount(const char* entry) { return callCount_(entry); }
  uint64_t misuseCount(const char* kind) { return misuseCount_(kind); }
  Json journal() { return Json::parse(text(journal_)); }
  Json state() { return Json::parse(text(state_)); }
  // With no buffer only the number of problems comes back. It is -1 when the check itself failed,
  // so a comparison with 0 catches that too.
  int doubleDrives() { return checkNoDoubleDrive_(nullptr, 0); }

  // Adaptor routes that are still alive, in every session of the library.
  size_t liveRoutes() {
    size_t count = 0;
    // The parsed state needs a name: a loop straight over state()["sessions"] would walk a
    // temporary that is already destroyed.
    const Json current = state();
    for (const Json& session : current["sessions"]) count += session["routes"].size();
    return count;
  }
  // Returns 0 when no living session has this device, which is no valid id because the library
  // numbers sessions from 1. With several sessions on one device the first listed is taken.
  uint64_t sessionOf(const std::string& deviceName) {
    const Json current = state();
    for (const Json& session : current["sessions"]) {
      if (session["device"] == deviceName) return session["session"].get<uint64_t>();
    }
    return 0;
  }
  // calculateRoute calls since the last reset, by device name.
  std::map<std::string, int> calculationsByDevice() {
    // The journal names sessions by id, so the device names are taken from the state. A session
    // that has since ended is missing there, and its calls are counted under an empty name.
    std::map<uint64_t, std::string> devices;
    const Json current = state();
    for (const Json& session : current["sessions"]) {
      devices[session["session"].get<uint64_t>()] = session["device"].get<std::string>();
    }
    std::map<std::string, int> counts;
    const Json calls = journal();
    for (const Json& entry : calls) {
      if (entry["call"] == "calculateRoute") ++counts[devices[entry["session"].get<uint64_t>()]];
    }
    return counts;
  }

 private:
  template <class F>
  void bind(F& slot, const char* name) {
    // A missing symbol gives null, which ready() reports.
    slot = reinterpret_cast<F>(dlsym(handle_, name));
  }
  // The text may grow between asking for its length and reading it.
  static std::string text(size_t (*read)(char*, size_t)) {
    // One byte more than the length, for the terminating NUL. With 10 characters the buffer has 11
    // bytes, the read returns 10 and the loop ends; if the text has grown to 15 meanwhile, a
    // buffer of 16 is tried next.
    std::string buffer(read(nullptr, 0) + 1, '\0');
    for (;;) {
      const size_t length = read(&buffer[0], buffer.size());
      if (length < buffer.size()) {
        buffer.resize(length);
        return buffer;
      }
      buffer.assign(length + 1, '\0');
    }
  }

  void* handle_;
  void (*reset_)() = nullptr;
  int (*injectFailure_)(const char*, uint32_t, int32_t) = nullptr;
  int (*injectReply_)(const char*, uint32_t, const char*) = nullptr;
  int (*injectDemotion_)(const char*, uint32_t, int32_t) = nullptr;
  int (*demoteFromThread_)(uint64_t, int32_t) = nullptr;
  uint64_t (*callCount_)(const char*) = nullptr;
  size_t (*journal_)(char*, size_t) = nullptr;
  size_t (*state_)(char*, size_t) = nullptr;
  int (*checkNoDoubleDrive_)(char*, size_t) = nullptr;
  uint64_t (*misuseCount_)(const char*) = nullptr;
};

// A client session as its handler holds it.
struct Session {
  // init() receives the handler as a raw pointer, so the two are kept together for as long as the
  // session is used.
  std::shared_ptr<zusarn::CommandRunner> runner;
  std::shared_ptr<zusarn::DemotionHandler> handler;
  zusarn::CommandRunner* operator->() const { return runner.get(); }
};

// The order is fixed: the handler is built on the runner, and the runner is then initialised with
// that handler.
inline Session openSession(bool immediate = false) {
  Session session;
  session.runner = zusarn::CommandRunner::create();
  session.handler = std::make_shared<zusarn::DemotionHandler>(session.runner);
  session.runner->init(session.handler.get(), immediate);
  return session;
}

inline std::unique_ptr<zusarn::RouteAttributeSet> attributes(
    const char* lifetime = zusarn::kLifetimeSession) {
  auto set = std::make_unique<zusarn::RouteAttributeSet>();
  set->lifetime = lifetime;
  return set;
}

// Keeps its defaults, code 0 and a null payload, when the function under test threw nothing.
struct CommandFailure {
  int32_t code = 0;
  Json payload;
};

// Runs f, which must throw a CommandException.
template <class F>
CommandFailure commandFailure(F&& f) {
  CommandFailure failure;
  try {
    f();
    ADD_FAILURE() << "no CommandException";
  } catch (const zusarn::CommandException& error) {
    failure.code = error.code;
    // An empty description is read as an empty object. Text that is not JSON gives a discarded
    // value instead of a second exception.
    failure.payload =
        Json::parse(error.description.empty() ? "{}" : error.description, nullptr, false);
  }
  return failure;
}

// The runner's calculation failures carry the search's payload nested.
inline Json innermost(const Json& payload) {
  // Unwraps one level and the first nested error; a payload without one is returned as it is.
  if (payload.contains("nested_error") && payload["nested_error"].is_array() &&
      !payload["nested_error"].empty()) {
    return payload["nested_error"][0];
  }
  return payload;
}

// Sessions opened through it are released before the checks that end every
// test: no adaptor route left alive, no line driven twice.
class RunnerTest : public discovery_testing::Discovery {
 protected:
  void SetUp() override {
    // A failed assertion leaves SetUp here, before reset() would call through a null pointer.
    ASSERT_TRUE(sim.ready()) << dlerror();
    sim.reset();
  }
  void startExample() { start(discovery_testing::exampleSystem()); }
  // The reference stays valid while more sessions are opened, because a std::list does not move
  // its elements.
  Session& session(bool immediate = false) {
    sessions_.push_back(openSession(immediate));
    return sessions_.back();
  }
  void releaseSessions() {
    // Each handler lets go of its routes before any session is dropped, so that the checks in
    // TearDown see the final state.
    for (Session& s : sessions_) s.handler->releaseAll();
    sessions_.clear();
  }
  void TearDown() override {
    releaseSessions();
    // The checks need sessions already released, hence their place after releaseSessions().
    if (started_) {
      EXPECT_EQ(sim.liveRoutes(), 0u) << sim.state().dump();
      EXPECT_EQ(sim.doubleDrives(), 0);
      EXPECT_EQ(sim.misuseCount(nullptr), 0u) << sim.state()["misuse"].dump();
    }
    Discovery::TearDown();
  }
  uint32_t calculate(Session& s, const std::string& source, const std::string& destination) {
    auto set = attributes();
    return s->calculateRoute(source, destination, set);
  }

  Simulator sim;
  std::list<Session> sessions_;
};

}  // namespace runner_testing
