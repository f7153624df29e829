// The simulated system: every device with its adaptor library, names, buses,
// terminals and internal connections, as one JSON description file. The
// simulated routing adaptor answers from it, and so does the stand-in of the
// system-configuration library. The format is documented in platform/README.md.
#ifndef ZUSARN_PLATFORM_SIMSYSTEM_SIMDESCRIPTION_H
#define ZUSARN_PLATFORM_SIMSYSTEM_SIMDESCRIPTION_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace zusarn {
namespace simsystem {

// A description that cannot be read or does not follow the format; what()
// names the offending member, e.g. "devices[1].terminals[0].busLine: ...".
class DescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AttributeValue {
  enum class Kind { String, Bool, U32 };
  Kind kind = Kind::String;
  std::string text;
  bool flag = false;
  uint32_t number = 0;
};

struct Terminal {
  std::string name;
  // Every attribute the adaptor answers, "name" included, by exact name.
  std::map<std::string, AttributeValue> attributes;
  // Attributes whose getter fails with the given (negative) code instead.
  std::map<std::string, int32_t> attributeErrors;

  const AttributeValue* attribute(const std::string& attributeName) const;
  std::string stringAttribute(const std::string& attributeName) const;  // "" when absent
  bool boolAttribute(const std::string& attributeName) const;           // false when absent
  const std::string& canonicalName() const;
  bool isAlias() const { return boolAttribute("isAlias"); }
  bool hasBus() const { return attribute("busType") != nullptr; }
};

// Terminal names compare with A to Z folded to a to z, every other byte as it is.
bool equalsAsciiFolded(const std::string& a, const std::string& b);
struct AsciiFoldedHash {
  size_t operator()(const std::string& text) const;
};
struct AsciiFoldedEqual {
  bool operator()(const std::string& a, const std::string& b) const {
    return equalsAsciiFolded(a, b);
  }
};

struct Bus {
  std::string type;
  std::string name;
};

// One internal connection from one terminal to another. A route is a chain
// of connections; what it cannot meet and what it holds is the union along
// the chain.
struct Connection {
  std::string from;
  std::string to;
  uint32_t cost = 0;
  // Constraint names this connection cannot satisfy when a seed asks for them.
  std::vector<std::string> cannotMeet;
  // Device-local hardware that a reserved route through here holds exclusively.
  std::vector<std::string> resources;
};

struct Device {
  std::string deviceName;  // the name the adaptor is given at session creation
  std::string adaptor;     // routing-adaptor library path
  std::string userVisibleName;
  std::string secondName;
  bool isPrivate = false;
  std::vector<Bus> connectedBuses;
  std::vector<Bus> providedBuses;
  std::vector<std::string> handledConstraints;
  std::vector<Terminal> terminals;
  std::vector<Connection> connections;
  // Position in terminals by folded name, the first terminal of a name only;
  // the reader fills it, and whoever changes terminals calls indexTerminals.
  std::unordered_map<std::string, size_t, AsciiFoldedHash, AsciiFoldedEqual> terminalPositions;

  static constexpr size_t kNoTerminal = static_cast<size_t>(-1);
  void indexTerminals();
  // ASCII case-insensitive; the first terminal of a name wins.
  const Terminal* findTerminal(const std::string& terminalName) const;
  size_t terminalPosition(const std::string& terminalName) const;  // or kNoTerminal
  // The name of the bus a terminal sits on: its own "busName", else the one
  // bus of its type that the device connects to or provides; "" when unknown.
  std::string busNameOf(const Terminal& terminal) const;
};

struct SystemDescription {
  std::string name;
  std::vector<Device> devices;

  const Device* findDevice(const std::string& deviceName) const;
};

// Both throw DescriptionError.
SystemDescription parseSystemDescription(const std::string& text);
SystemDescription loadSystemDescription(const std::string& path);

}  // namespace simsystem
}  // namespace zusarn

#endif  // ZUSARN_PLATFORM_SIMSYSTEM_SIMDESCRIPTION_H
