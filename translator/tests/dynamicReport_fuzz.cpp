// Arbitrary payload texts through the translator's dynamic report: every
// input ends as a report or a status, never a crash, a leak or a hang. The
// first byte picks the language. The scripts' lines count as coverage, and
// the dictionary beside this file holds the payload's members and the usage
// names, so that mutations reach the annotated report paths.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "luaLineFeedback.h"
#include "zuxlator.h"
#include "zuxlatorlua.h"

namespace {

void* allocate(void*, size_t size, void*, zuerr_Status*) { return std::malloc(size); }

struct Fixture {
  Fixture() {
    zuerr_Status status = ZUERR_STATUS_INIT;
    translator = zuxlator_exported_create(
        "vekator_zusarn",
        "{\"zuxlatorlua_xlator\":\"vekator\",\"zuxlatorlua_settings\":{\"driverName\":\"zusarn\","
        "\"zuSharedErrorsDir\":\"/nonexistent/errors\"}}",
        &status);
    status.reallocate(&status, 0);
    if (!translator) std::abort();
    zuxlator_fuzz::countLuaLines(zuxlator::luaStateOf(translator));
  }
  ~Fixture() { translator->destroy(translator); }
  zuxlator_Translator* translator;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const uint32_t lang = data[0] % 8;
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  zuerr_Status status = ZUERR_STATUS_INIT;
  char* report = fixture.translator->getDynamicDesc(fixture.translator, payload.c_str(), lang,
                                                    "json1", allocate, nullptr, &status);
  if ((report == nullptr) == (status.code == 0)) std::abort();
  std::free(report);
  status.reallocate(&status, 0);
  return 0;
}
