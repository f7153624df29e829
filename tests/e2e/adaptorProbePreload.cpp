// Preloaded into a daemon under test: a thread of its own that serves the
// test program the simulated adaptor's test controls, whose state lives in
// the daemon's process. It reads one request per line on the descriptor named
// by ZUSARN_PROBE_FD and answers each with its length, a line end and the
// text; it loads the adaptor named by ZUSARN_PROBE_SIMRA itself, so that the
// state outlives the daemon's unloading it between sessions. Never part of
// the daemon itself.
//
//   state                               {"loaded", "doubleDrives", "misuse", "state"}
//   journal                             the simulator's journal
//   injectDemotion ENTRY NTH REASON     the control's result
//   demoteFromThread SESSION REASON     the control's result
//   reset                               0
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

using StateFunction = size_t (*)(char*, size_t);
using CheckFunction = int (*)(char*, size_t);
using MisuseFunction = uint64_t (*)(const char*);
using InjectDemotionFunction = int (*)(const char*, uint32_t, int32_t);
using DemoteFromThreadFunction = int (*)(uint64_t, int32_t);
using ResetFunction = void (*)();
using JournalFunction = size_t (*)(char*, size_t);

int g_fd = -1;
void* g_library = nullptr;

template <class F>
F control(const char* name) {
  return g_library ? reinterpret_cast<F>(::dlsym(g_library, name)) : nullptr;
}

bool writeAll(const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(g_fd, text.data() + sent, text.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The text may grow between asking its length and copying it.
std::string readText(size_t (*text)(char*, size_t)) {
  std::string body(4096, '\0');
  for (size_t length; (length = text(&body[0], body.size())) >= body.size();) {
    body.assign(length * 2, '\0');
  }
  body.resize(std::strlen(body.c_str()));
  return body;
}

std::string report() {
  auto state = control<StateFunction>("simra_test_state");
  auto check = control<CheckFunction>("simra_test_checkNoDoubleDrive");
  auto misuse = control<MisuseFunction>("simra_test_misuseCount");
  if (state == nullptr || check == nullptr || misuse == nullptr) return "{\"loaded\":false}";
  const std::string body = readText(state);
  return "{\"loaded\":true,\"doubleDrives\":" + std::to_string(check(nullptr, 0)) +
         ",\"misuse\":" + std::to_string(misuse(nullptr)) + ",\"state\":" + body + "}";
}

std::string answer(const std::string& request) {
  std::istringstream words(request);
  std::string command;
  words >> command;
  if (command == "state") return report();
  if (command == "journal") {
    auto journal = control<JournalFunction>("simra_test_journal");
    return journal ? readText(journal) : "[]";
  }
  if (command == "injectDemotion") {
    std::string entry;
    uint32_t nth = 0;
    int32_t reason = 0;
    auto inject = control<InjectDemotionFunction>("simra_test_injectDemotion");
    if (!(words >> entry >> nth >> reason) || inject == nullptr) return "-1";
    return std::to_string(inject(entry.c_str(), nth, reason));
  }
  if (command == "demoteFromThread") {
    uint64_t session = 0;
    int32_t reason = 0;
    auto demote = control<DemoteFromThreadFunction>("simra_test_demoteFromThread");
    if (!(words >> session >> reason) || demote == nullptr) return "-1";
    return std::to_string(demote(session, reason));
  }
  if (command == "reset") {
    auto reset = control<ResetFunction>("simra_test_reset");
    if (reset == nullptr) return "-1";
    reset();
    return "0";
  }
  return "-1";
}

void* serve(void*) {
  std::string request;
  for (char c; ::read(g_fd, &c, 1) == 1;) {
    if (c != '\n') {
      request += c;
      continue;
    }
    const std::string text = answer(request);
    request.clear();
    if (!writeAll(std::to_string(text.size()) + "\n" + text)) break;
  }
  return nullptr;
}

__attribute__((constructor)) void startProbe() {
  const char* fd = std::getenv("ZUSARN_PROBE_FD");
  const char* library = std::getenv("ZUSARN_PROBE_SIMRA");
  if (fd == nullptr || library == nullptr) return;
  g_fd = std::atoi(fd);
  g_library = ::dlopen(library, RTLD_NOW);
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, &serve, nullptr) == 0) {
    ::pthread_setname_np(thread, "adaptor probe");
    ::pthread_detach(thread);
  }
}

}  // namespace
