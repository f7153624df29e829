// Arbitrary bytes as a system description: either a description comes out
// or DescriptionError; nothing else may escape, crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "simsystem/simDescription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto system = zusarn::simsystem::parseSystemDescription(
        std::string(reinterpret_cast<const char*>(data), size));
    for (const auto& device : system.devices) {
      for (const auto& terminal : device.terminals) {
        device.busNameOf(terminal);
        if (terminal.isAlias() && !device.findTerminal(terminal.canonicalName())) abort();
      }
      for (const auto& connection : device.connections) {
        if (!device.findTerminal(connection.from) || !device.findTerminal(connection.to)) abort();
      }
    }
  } catch (const zusarn::simsystem::DescriptionError&) {
  }
  return 0;
}
