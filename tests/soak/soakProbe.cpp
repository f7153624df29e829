// Preloaded into the daemon under soak: a thread of its own that answers the
// soak program with the simulated adaptor's state, which lives in the
// daemon's process. It reads requests on the descriptor named by
// ZUSARN_SOAK_PROBE_FD, and loads the adaptor named by ZUSARN_SOAK_SIMRA
// itself, so that its state outlives the daemon's unloading it between
// sessions. Never part of the daemon itself.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using StateFunction = size_t (*)(char*, size_t);
using CheckFunction = int (*)(char*, size_t);
using MisuseFunction = uint64_t (*)(const char*);

int g_fd = -1;
void* g_library = nullptr;

bool writeAll(const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(g_fd, text.data() + sent, text.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string report() {
  void* library = g_library;
  if (library == nullptr) return "{\"loaded\":false}";
  auto state = reinterpret_cast<StateFunction>(::dlsym(library, "simra_test_state"));
  auto check = reinterpret_cast<CheckFunction>(::dlsym(library, "simra_test_checkNoDoubleDrive"));
  auto misuse = reinterpret_cast<MisuseFunction>(::dlsym(library, "simra_test_misuseCount"));
  std::string text = "{\"loaded\":false}";
  if (state != nullptr && check != nullptr && misuse != nullptr) {
    // The state may grow between asking its length and copying it.
    std::string body(4096, '\0');
    for (size_t length; (length = state(&body[0], body.size())) >= body.size();) {
      body.assign(length * 2, '\0');
    }
    body.resize(std::strlen(body.c_str()));
    text = "{\"loaded\":true,\"doubleDrives\":" + std::to_string(check(nullptr, 0)) +
           ",\"misuse\":" + std::to_string(misuse(nullptr)) + ",\"state\":" + body + "}";
  }
  return text;
}

void* serve(void*) {
  char request;
  while (::read(g_fd, &request, 1) == 1) {
    const std::string text = report();
    if (!writeAll(std::to_string(text.size()) + "\n" + text)) break;
  }
  return nullptr;
}

__attribute__((constructor)) void startProbe() {
  const char* fd = std::getenv("ZUSARN_SOAK_PROBE_FD");
  const char* library = std::getenv("ZUSARN_SOAK_SIMRA");
  if (fd == nullptr || library == nullptr) return;
  g_fd = std::atoi(fd);
  g_library = ::dlopen(library, RTLD_NOW);
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, &serve, nullptr) == 0) {
    ::pthread_setname_np(thread, "soak probe");
    ::pthread_detach(thread);
  }
}

}  // namespace
