/*
 * Reads the JSON description of a system into checked Device structures and answers lookups on
 * them by name. Parsing goes down from the root to devices, terminals and connections and hands
 * each helper the path of its value, so the first mistake ends the load with a DescriptionError
 * that names the place. A device is built in a fixed order: terminals, then the name index, then
 * aliases and connections, which are checked through that index. findTerminal and findDevice
 * return pointers into the vectors, which hold only while those vectors stay unchanged.
 */
#include "simDescription.h"

#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zusarn {
namespace simsystem {

namespace {

using Json = nlohmann::json;

// The three sets fix the kind of the attributes named in them; an attribute outside them takes its
// kind from its JSON value.
const std::set<std::string> kStringAttributes = {"name", "canonicalName", "busType", "busName",
                                                 "visibility"};
const std::set<std::string> kBoolAttributes = {"isAlias", "isExternal", "isOwned", "allowBounceOff",
                                               "isMaskedOut"};
const std::set<std::string> kU32Attributes = {"busLine"};
// Attributes every terminal answers; absent ones read as false.
const char* const kDefaultedBools[] = {"isAlias", "isExternal", "isOwned", "allowBounceOff"};

// Never returns, so callers may use a value right after the check that guards it.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw DescriptionError(where + ": " + what);
}

// Turns a misspelt member into an error where it would otherwise be silently ignored.
void checkMembers(const Json& object, const std::string& where,
                  const std::set<std::string>& allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (allowed.count(it.key()) == 0) fail(where, "unknown member \"" + it.key() + "\"");
  }
}

// Returns its argument and not a copy, so the result lives only as long as the parsed tree.
const Json& objectAt(const Json& value, const std::string& where) {
  if (!value.is_object()) fail(where, "must be an object");
  return value;
}

const Json& arrayAt(const Json& value, const std::string& where) {
  if (!value.is_array()) fail(where, "must be an array");
  return value;
}

std::string stringAt(const Json& value, const std::string& where, bool nonEmpty) {
  if (!value.is_string()) fail(where, "must be a string");
  std::string text = value.get<std::string>();
  if (nonEmpty && text.empty()) fail(where, "must not be empty");
  // JSON can spell a NUL as an escape, and the text would end there wherever it is read as a C
  // string.
  if (text.find('\0') != std::string::npos) fail(where, "must not contain NUL");
  return text;
}

bool boolAt(const Json& value, const std::string& where) {
  if (!value.is_boolean()) fail(where, "must be true or false");
  return value.get<bool>();
}

uint32_t u32At(const Json& value, const std::string& where) {
  // The type is tested first because get would convert other numbers without complaint. The parser
  // stores 7 as unsigned, so it passes; -1, 7.0 and 4294967296 are refused.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    fail(where, "must be an unsigned 32-bit number");
  }
  return static_cast<uint32_t>(value.get<uint64_t>());
}

// Refuses empty strings but accepts an empty list; namesAt adds the check where at least one name
// is needed.
std::vector<std::string> stringsAt(const Json& value, const std::string& where) {
  std::vector<std::string> result;
  const Json& array = arrayAt(value, where);
  for (size_t i = 0; i < array.size(); ++i) {
    result.push_back(stringAt(array[i], where + "[" + std::to_string(i) + "]", true));
  }
  return result;
}

// "from" and "to" take one terminal name or a list of them.
std::vector<std::string> namesAt(const Json& value, const std::string& where) {
  // One name becomes a list of one, so addConnections treats both forms alike.
  if (value.is_string()) return {stringAt(value, where, true)};
  std::vector<std::string> names = stringsAt(value, where);
  if (names.empty()) fail(where, "must name at least one terminal");
  return names;
}

std::vector<Bus> busesAt(const Json& value, const std::string& where) {
  std::vector<Bus> result;
  const Json& array = arrayAt(value, where);
  for (size_t i = 0; i < array.size(); ++i) {
    std::string at = where + "[" + std::to_string(i) + "]";
    const Json& bus = objectAt(array[i], at);
    checkMembers(bus, at, {"type", "name"});
    if (!bus.contains("type") || !bus.contains("name")) fail(at, "needs \"type\" and \"name\"");
    result.push_back(
        {stringAt(bus["type"], at + ".type", true), stringAt(bus["name"], at + ".name", true)});
  }
  return result;
}

// A known name decides the kind and the value has to fit it: "busLine": "3" is refused. Under an
// unknown name, "3" becomes a String, true a Bool and 3 a U32, while null, lists and objects end
// in the U32 branch and are refused there.
AttributeValue attributeAt(const std::string& name, const Json& value, const std::string& where) {
  AttributeValue attribute;
  bool known =
      kStringAttributes.count(name) || kBoolAttributes.count(name) || kU32Attributes.count(name);
  if (kStringAttributes.count(name) || (!known && value.is_string())) {
    attribute.kind = AttributeValue::Kind::String;
    attribute.text = stringAt(value, where, name == "name");
  } else if (kBoolAttributes.count(name) || (!known && value.is_boolean())) {
    attribute.kind = AttributeValue::Kind::Bool;
    attribute.flag = boolAt(value, where);
  } else if (kU32Attributes.count(name) || !known) {
    attribute.kind = AttributeValue::Kind::U32;
    attribute.number = u32At(value, where);
  }
  return attribute;
}

Terminal terminalAt(const Json& value, const std::string& where) {
  const Json& object = objectAt(value, where);
  Terminal terminal;
  // Checked before the loop because the later attributes["name"] would quietly insert an empty
  // attribute.
  if (!object.contains("name")) fail(where, "needs \"name\"");
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string at = where + "." + it.key();
    // Not an attribute itself: it maps attribute names to error codes, kept apart in
    // attributeErrors. The names are not checked against the known ones.
    if (it.key() == "attributeErrors") {
      const Json& errors = objectAt(it.value(), at);
      for (auto e = errors.begin(); e != errors.end(); ++e) {
        const Json& code = e.value();
        // Codes from -1 down to -2147483648 pass; 0, 5 and -1.5 are refused.
        if (!code.is_number_integer() || code.get<int64_t>() >= 0 ||
            code.get<int64_t>() < std::numeric_limits<int32_t>::min()) {
          fail(at + "." + e.key(), "must be a negative 32-bit error code");
        }
        terminal.attributeErrors[e.key()] = static_cast<int32_t>(code.get<int64_t>());
      }
      continue;
    }
    if (it.key().empty()) fail(at, "an attribute needs a name");
    terminal.attributes[it.key()] = attributeAt(it.key(), it.value(), at);
  }
  terminal.name = terminal.attributes["name"].text;
  // A terminal without this attribute is its own canonical terminal, and the entry is added so
  // that a lookup by attribute name finds it too.
  if (!terminal.attribute("canonicalName")) {
    AttributeValue canonical;
    canonical.text = terminal.name;
    terminal.attributes["canonicalName"] = canonical;
  }
  for (const char* name : kDefaultedBools) {
    if (!terminal.attribute(name)) {
      AttributeValue no;
      no.kind = AttributeValue::Kind::Bool;
      terminal.attributes[name] = no;
    }
  }
  // An error code for "busLine" stands in for the value, so a description can have a bus terminal
  // whose line is answered with an error.
  if (terminal.hasBus() && !terminal.attribute("busLine") &&
      !terminal.attributeErrors.count("busLine")) {
    fail(where, "a terminal with \"busType\" needs \"busLine\"");
  }
  // The reverse rule: a line or bus name means nothing without the type of bus it belongs to.
  if (!terminal.hasBus() && (terminal.attribute("busLine") || terminal.attribute("busName"))) {
    fail(where, "\"busLine\" and \"busName\" need \"busType\"");
  }
  return terminal;
}

void checkAliases(const Device& device, const std::string& where) {
  for (size_t i = 0; i < device.terminals.size(); ++i) {
    const Terminal& terminal = device.terminals[i];
    if (!terminal.isAlias()) continue;
    const Terminal* target = device.findTerminal(terminal.canonicalName());
    std::string at = where + ".terminals[" + std::to_string(i) + "]";
    // Aliases go one step deep, so a single lookup resolves any of them. An alias of itself, or A
    // to B where B is an alias too, is refused.
    if (!target || target == &terminal || target->isAlias()) {
      fail(at, "an alias needs the \"canonicalName\" of a terminal that is not an alias");
    }
  }
}

// Reads what all connections of one entry share; absent members keep the defaults of Connection.
Connection connectionTemplateAt(const Json& object, const std::string& where) {
  Connection connection;
  if (object.contains("cost")) connection.cost = u32At(object["cost"], where + ".cost");
  if (object.contains("cannotMeet")) {
    connection.cannotMeet = stringsAt(object["cannotMeet"], where + ".cannotMeet");
  }
  if (object.contains("resources")) {
    connection.resources = stringsAt(object["resources"], where + ".resources");
  }
  return connection;
}

// One entry stands for every pair of its "from" and "to" names: two sources and three destinations
// give six connections, the first source's three first. The order matters, since routing settles
// its last ties by connection order.
void addConnections(Device& device, const Json& value, const std::string& where) {
  const Json& array = arrayAt(value, where);
  for (size_t i = 0; i < array.size(); ++i) {
    std::string at = where + "[" + std::to_string(i) + "]";
    const Json& object = objectAt(array[i], at);
    checkMembers(object, at, {"from", "to", "cost", "cannotMeet", "resources"});
    if (!object.contains("from") || !object.contains("to")) fail(at, "needs \"from\" and \"to\"");
    Connection base = connectionTemplateAt(object, at);
    std::vector<std::string> from = namesAt(object["from"], at + ".from");
    std::vector<std::string> to = namesAt(object["to"], at + ".to");
    // Both lists are checked before anything is added, so the lookups in the loops below cannot
    // give null.
    for (const std::string& name : from) {
      if (!device.findTerminal(name)) fail(at + ".from", "no terminal \"" + name + "\"");
    }
    for (const std::string& name : to) {
      if (!device.findTerminal(name)) fail(at + ".to", "no terminal \"" + name + "\"");
    }
    for (const std::string& source : from) {
      for (const std::string& destination : to) {
        Connection connection = base;
        // Stores the terminal's own name and not the text of the entry, so connections spell a
        // terminal as its definition does.
        connection.from = device.findTerminal(source)->name;
        connection.to = device.findTerminal(destination)->name;
        device.connections.push_back(connection);
      }
    }
  }
}

Device deviceAt(const Json& value, const std::string& where) {
  const Json& object = objectAt(value, where);
  checkMembers(
      object, where,
      {"deviceName", "adaptor", "userVisibleName", "secondName", "private", "connectedBuses",
       "providedBuses", "handledConstraints", "terminals", "connections"});
  if (!object.contains("deviceName")) fail(where, "needs \"deviceName\"");
  if (!object.contains("adaptor")) fail(where, "needs \"adaptor\"");
  if (!object.contains("terminals")) fail(where, "needs \"terminals\"");
  Device device;
  device.deviceName = stringAt(object["deviceName"], where + ".deviceName", true);
  device.adaptor = stringAt(object["adaptor"], where + ".adaptor", true);
  // The two optional names may be empty, unlike deviceName and adaptor.
  if (object.contains("userVisibleName")) {
    device.userVisibleName = stringAt(object["userVisibleName"], where + ".userVisibleName", false);
  }
  if (object.contains("secondName")) {
    device.secondName = stringAt(object["secondName"], where + ".secondName", false);
  }
  if (object.contains("private")) device.isPrivate = boolAt(object["private"], where + ".private");
  if (object.contains("connectedBuses")) {
    device.connectedBuses = busesAt(object["connectedBuses"], where + ".connectedBuses");
  }
  if (object.contains("providedBuses")) {
    device.providedBuses = busesAt(object["providedBuses"], where + ".providedBuses");
  }
  if (object.contains("handledConstraints")) {
    device.handledConstraints =
        stringsAt(object["handledConstraints"], where + ".handledConstraints");
  }
  const Json& terminals = arrayAt(object["terminals"], where + ".terminals");
  for (size_t i = 0; i < terminals.size(); ++i) {
    device.terminals.push_back(
        terminalAt(terminals[i], where + ".terminals[" + std::to_string(i) + "]"));
  }
  // Must come after the last terminal is added and before the next two steps, which both find
  // terminals through the index.
  device.indexTerminals();
  checkAliases(device, where);
  if (object.contains("connections")) {
    addConnections(device, object["connections"], where + ".connections");
  }
  return device;
}

}  // namespace

// Folds only A to Z and ignores the locale: "Trig0" equals "TRIG0", while bytes outside ASCII have
// to match exactly.
bool equalsAsciiFolded(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

size_t AsciiFoldedHash::operator()(const std::string& text) const {
  // FNV-1a over the folded bytes, so that equal names hash alike.
  uint64_t hash = 14695981039346656037ull;
  for (char c : text) {
    // Has to fold exactly as equalsAsciiFolded does; otherwise two equal names could land in
    // different buckets and not be found.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Without the cast, a negative char would be sign-extended and flip the upper bits of the hash
    // too.
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return static_cast<size_t>(hash);
}

// Null when absent; otherwise a pointer into the map, valid while that entry exists.
const AttributeValue* Terminal::attribute(const std::string& attributeName) const {
  auto it = attributes.find(attributeName);
  return it == attributes.end() ? nullptr : &it->second;
}

// An attribute of another kind reads as empty, just like an absent one, so callers that must tell
// these apart need attribute().
std::string Terminal::stringAttribute(const std::string& attributeName) const {
  const AttributeValue* value = attribute(attributeName);
  return value && value->kind == AttributeValue::Kind::String ? value->text : std::string();
}

bool Terminal::boolAttribute(const std::string& attributeName) const {
  const AttributeValue* value = attribute(attributeName);
  return value && value->kind == AttributeValue::Kind::Bool && value->flag;
}

// Falls back to the name, so it also works for a terminal that did not go through terminalAt.
const std::string& Terminal::canonicalName() const {
  const AttributeValue* value = attribute("canonicalName");
  return value ? value->text : name;
}

void Device::indexTerminals() {
  terminalPositions.clear();
  // emplace keeps the first entry, so of two terminals with the same name only the first is found
  // by it. Positions are stored instead of pointers, so the index stays right when the device is
  // copied or moved; a change to terminals needs a new call.
  for (size_t i = 0; i < terminals.size(); ++i) terminalPositions.emplace(terminals[i].name, i);
}

size_t Device::terminalPosition(const std::string& terminalName) const {
  auto it = terminalPositions.find(terminalName);
  return it == terminalPositions.end() ? kNoTerminal : it->second;
}

const Terminal* Device::findTerminal(const std::string& terminalName) const {
  size_t position = terminalPosition(terminalName);
  return position == kNoTerminal ? nullptr : &terminals[position];
}

// The terminal's own "busName" wins. Otherwise the name is inferred only if the device has a
// single bus name of that type: with "A" and "B" the result is empty, and with "A" both connected
// and provided it is "A".
std::string Device::busNameOf(const Terminal& terminal) const {
  std::string own = terminal.stringAttribute("busName");
  if (!own.empty() || !terminal.hasBus()) return own;
  std::string type = terminal.stringAttribute("busType");
  std::string found;
  int count = 0;
  for (const std::vector<Bus>* buses : {&connectedBuses, &providedBuses}) {
    for (const Bus& bus : *buses) {
      // Comparing with the last name found is enough: a second name already lifts count to 2, and
      // it never goes back.
      if (bus.type == type && bus.name != found) {
        found = bus.name;
        ++count;
      }
    }
  }
  return count == 1 ? found : std::string();
}

// Compares names exactly, case included.
const Device* SystemDescription::findDevice(const std::string& deviceName) const {
  for (const Device& device : devices) {
    if (device.deviceName == deviceName) return &device;
  }
  return nullptr;
}

SystemDescription parseSystemDescription(const std::string& text) {
  // The last argument turns off the parser's exceptions, so bad JSON comes out as a
  // DescriptionError like any other mistake.
  Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded()) throw DescriptionError("description: not well-formed JSON");
  objectAt(root, "description");
  checkMembers(root, "description", {"name", "devices"});
  SystemDescription system;
  if (root.contains("name")) system.name = stringAt(root["name"], "name", false);
  if (!root.contains("devices")) fail("description", "needs \"devices\"");
  const Json& devices = arrayAt(root["devices"], "devices");
  for (size_t i = 0; i < devices.size(); ++i) {
    std::string at = "devices[" + std::to_string(i) + "]";
    Device device = deviceAt(devices[i], at);
    // Checked before the device is added, since afterwards it would find itself.
    if (system.findDevice(device.deviceName)) {
      fail(at + ".deviceName", "\"" + device.deviceName + "\" is used twice");
    }
    system.devices.push_back(std::move(device));
  }
  return system;
}

SystemDescription loadSystemDescription(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw DescriptionError(path + ": cannot be opened");
  std::ostringstream content;
  // An empty file leaves the text empty, which the parser then refuses as not well-formed.
  content << file.rdbuf();
  if (file.bad()) throw DescriptionError(path + ": cannot be read");
  try {
    return parseSystemDescription(content.str());
  } catch (const DescriptionError& error) {
    // Puts the file in front of the place, as in "a.json: devices[0]: needs "adaptor"".
    throw DescriptionError(path + ": " + error.what());
  }
}

}  // namespace simsystem
}  // namespace zusarn
