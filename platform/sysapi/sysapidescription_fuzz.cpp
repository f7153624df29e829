// Feeds arbitrary bytes to the description reader and to the string
// conversion, checking what the library relies on in every accepted result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "include/zusysapi.h"
#include "sysapiString.h"
#include "systemDescription.h"

namespace {

// std::abort turns a broken expectation into a crash that the fuzzer reports, also in builds where
// NDEBUG removes assert.
void check(bool condition) {
  if (!condition) std::abort();
}

void checkText(const std::string& text, bool nonEmpty) {
  check(!nonEmpty || !text.empty());
  // An embedded NUL would end the handed-out string early for its receiver, and the scan below
  // would then count fewer characters than the prefix does.
  check(text.find('\0') == std::string::npos);
  char32_t* string = zusysapi::newSysapiString(text);
  check(string != nullptr);
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(string) - 4, 4);
  size_t length = 0;
  while (string[length] != U'\0') ++length;
  // The prefix leaves out the terminator: "abc" gives length 3 and must give 12.
  check(prefix == length * sizeof(char32_t));
  zusys::freeString(string);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (char32_t c : zusysapi::decodeUtf8(text)) {
    // Holds for malformed input too, as U+FFFD is itself a valid scalar value.
    check(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
  }
  const zusysapi::DescriptionResult result = zusysapi::parseDescription(text);
  check(result.ok == result.error.empty());
  // A refusal found at a later device must not leak the devices already converted before it.
  check(result.ok || result.devices.empty());
  for (const zusysapi::DescribedDevice& device : result.devices) {
    checkText(device.deviceName, true);
    checkText(device.adaptorLibraryPath, true);
    checkText(device.userVisibleName, false);
    checkText(device.secondName, false);
    // A name without its flag would be lost to a caller that asks the flag first.
    check(device.hasUserVisibleName || device.userVisibleName.empty());
    for (const auto* buses : {&device.connectedBuses, &device.providedBuses}) {
      check(buses->size() <= zusys::kMaximumBusCount);
      for (const zusysapi::DescribedBus& bus : *buses) {
        checkText(bus.type, true);
        checkText(bus.name, true);
      }
    }
  }
  return 0;
}
