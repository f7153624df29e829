// Arbitrary bytes into the exchange's JSON reader, beside the JSON library:
// both must accept the same texts with the same events, the seeds,
// destinations and resources readers must see what a tree of the text shows, and every
// string must be written back as the library writes it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/exchangeAgreement.h"

namespace {

using simexchange_testing::Json;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkStrings(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    check(simexchange_testing::writtenByExchange(text) ==
          simexchange_testing::writtenByLibrary(text));
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      checkStrings(Json(it.key()));
      checkStrings(it.value());
    }
  }
  if (value.is_array()) {
    for (const Json& element : value) checkStrings(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The adaptor's texts end at their first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* input = text.c_str();
  check(simexchange_testing::byExchange(input) == simexchange_testing::byLibrary(input));
  const Json tree = Json::parse(input, nullptr, false);
  check(simexchange_testing::seedsFromExchange(zusarn::simadaptor::readSeeds(input)) ==
        simexchange_testing::seedsFromTree(tree));
  check(simexchange_testing::destinationsFromExchange(zusarn::simadaptor::readDestinations(
            input)) == simexchange_testing::destinationsFromTree(tree));
  check(simexchange_testing::resourcesFromExchange(zusarn::simadaptor::readResources(input)) ==
        simexchange_testing::resourcesFromTree(tree));
  if (!tree.is_discarded()) checkStrings(tree);
  return 0;
}
