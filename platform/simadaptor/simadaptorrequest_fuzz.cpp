// Arbitrary request texts into calculateRoute, as a faulty or hostile caller
// would send them: seeds, destinations and resources separated by NUL bytes.
// Every ticket handed out must be destroyable, and nothing may stay behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "simAdaptor.h"
#include "simAdaptorTestControls.h"

namespace sim = zusarn::simadaptor;

namespace {

// Size 0 is handled apart because what realloc does with it depends on the C library.
void* allocate(void* pointer, size_t size) {
  if (size == 0) {
    std::free(pointer);
    return nullptr;
  }
  return std::realloc(pointer, size);
}

// Aborts instead of using assert, so that the checks also hold in builds with NDEBUG and the
// fuzzer sees a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

zusarn_ra_Session openSession() {
  simra_test_setDescriptionPath(SIMPXI_SYSTEM_FILE);
  zuerr_Status status = ZUERR_STATUS_INIT;
  zusarn_ra_Session session =
      sim::createSession(false, "PXI1Slot4", &allocate, nullptr, nullptr, &status);
  check(status.code == 0 && session != 0);
  return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Opened on the first input; later inputs use the same handle.
  static zusarn_ra_Session session = openSession();
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? input.find('\0', start) : std::string::npos;
    // substr throws when start is past the end. For "a", NUL, "b" the second part ends the input,
    // start becomes size + 1, and the third part stays empty.
    if (start <= input.size())
      parts[i] = input.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? input.size() + 1 : end + 1;
  }
  zuerr_Status status = ZUERR_STATUS_INIT;
  char* reply = nullptr;
  sim::calculateRoute(session, parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), &reply,
                      &status);
  // A negative code must come without a reply and any other code with one.
  check((status.code < 0) == (reply == nullptr));
  if (reply) {
    nlohmann::json possibilities = nlohmann::json::parse(reply, nullptr, false);
    check(possibilities.is_array());
    for (const auto& possibility : possibilities) {
      // A missing or mistyped ticket throws out of the fuzz target, which ends the run like a
      // failed check.
      uint32_t ticket = possibility.at("ticket").get<uint32_t>();
      char* path = nullptr;
      zuerr_Status pathStatus = ZUERR_STATUS_INIT;
      sim::getRouteTerminalPath(session, ticket, &path, &pathStatus);
      check(pathStatus.code == 0 && path != nullptr);
      std::free(path);
      sim::destroyRoute(session, ticket);
    }
    std::free(reply);
  }
  if (status.json) status.reallocate(&status, 0);
  // destroyRoute is given no status, so a ticket it objects to can only show in this count.
  check(simra_test_misuseCount(nullptr) == 0);
  simra_test_reset();
  return 0;
}
