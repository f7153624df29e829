// What the exchange's readers and writer must agree with the JSON library
// on, shared by their test and their fuzzer: the events of a text, and what a
// tree of it says of seeds and destinations.
#ifndef ZUSARN_PLATFORM_SIMADAPTOR_TESTS_EXCHANGEAGREEMENT_H
#define ZUSARN_PLATFORM_SIMADAPTOR_TESTS_EXCHANGEAGREEMENT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simExchange.h"

namespace simexchange_testing {

using Json = nlohmann::json;

// Every event as a line of text; doubles by their bits.
class EventLog : public nlohmann::json_sax<Json> {
 public:
  // In the order of the text, so that comparing two logs also compares nesting and member order.
  std::vector<std::string> lines;

  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override {
    // The kind is part of the line: the library reports 5 as unsigned and -5 as integer, and a
    // reader that confuses the two differs even where the value is equal.
    return add("integer " + std::to_string(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return add("unsigned " + std::to_string(value));
  }
  bool number_float(number_float_t value, const string_t&) override {
    // std::to_string would keep only six decimals, so that 1e-9 and 0.0 looked alike; the bits
    // also tell -0.0 from 0.0.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return add("float " + std::to_string(bits));
  }
  bool string(string_t& value) override { return add("string " + value); }
  bool binary(binary_t&) override { return add("binary"); }
  // The size is left out because it is not known in advance when JSON text is read.
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& value) override { return add("key " + value); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Ends the parse and makes sax_parse return false instead of throwing. Position and message
    // are not logged, so the readers need not agree on them.
    return false;
  }

 private:
  bool add(std::string line) {
    lines.push_back(std::move(line));
    return true;
  }
};

struct Parsed {
  bool accepted = false;
  std::vector<std::string> events;  // only when accepted
  bool operator==(const Parsed& other) const {
    return accepted == other.accepted && events == other.events;
  }
};

inline Parsed byLibrary(const char* text) {
  EventLog log;
  Parsed parsed;
  parsed.accepted = Json::sax_parse(text, &log);
  // Events logged before an error are dropped, so two readers that refuse a text compare equal
  // however far each one got.
  if (parsed.accepted) parsed.events = std::move(log.lines);
  return parsed;
}

// Uses the same EventLog as byLibrary, so a difference between the results comes from the readers
// and not from the wording.
inline Parsed byExchange(const char* text) {
  EventLog log;
  Parsed parsed;
  parsed.accepted = zusarn::simadaptor::readJsonEvents(text, log);
  if (parsed.accepted) parsed.events = std::move(log.lines);
  return parsed;
}

// The seeds as a tree of the text shows them, member by member.
inline std::string seedsFromTree(const Json& tree) {
  // A text that failed to parse gives a discarded value, which is no array either, so it reads the
  // same as a well-formed text of another type.
  if (!tree.is_array()) return "malformed";
  std::string out;
  for (const Json& seed : tree) {
    if (!seed.is_object()) {
      out += "not an object;";
      continue;
    }
    // The tree keeps the last value of a repeated member, so the exchange has to report the last
    // one too.
    auto terminal = seed.find("terminal");
    auto cost = seed.find("cost");
    auto constraints = seed.find("constraints");
    out += terminal != seed.end() && terminal->is_string()
               ? "terminal " + terminal->get<std::string>()
               : std::string("no terminal");
    // 5 counts as a cost; -5, 5.0 and "5" read like an absent one.
    out += cost != seed.end() && cost->is_number_unsigned()
               ? " cost " + std::to_string(cost->get<uint64_t>())
               : std::string(" no cost");
    // Members of a Json object are kept sorted by key, so the dump does not depend on their order
    // in the text.
    out += constraints != seed.end() && constraints->is_object() ? " " + constraints->dump()
                                                                 : std::string(" no constraints");
    out += ";";
  }
  return out;
}

inline std::string seedsFromExchange(const zusarn::simadaptor::SeedsText& read) {
  if (!read.wellFormed) return "malformed";
  std::string out;
  for (const auto& seed : read.seeds) {
    if (!seed.isObject) {
      out += "not an object;";
      continue;
    }
    out += seed.terminalIsString ? "terminal " + seed.terminal : std::string("no terminal");
    out += seed.costIsUnsigned ? " cost " + std::to_string(seed.cost) : std::string(" no cost");
    // Goes through Json so that dump sorts and escapes the constraints just as it does for the
    // tree.
    Json constraints(seed.constraints);
    out += seed.constraintsIsObject ? " " + constraints.dump() : std::string(" no constraints");
    out += ";";
  }
  return out;
}

inline std::string destinationsFromTree(const Json& tree) {
  if (!tree.is_array()) return "malformed";
  std::string out;
  for (const Json& destination : tree) {
    // An element that is no string still leaves a mark, which keeps count and position comparable:
    // ["a", 1] gives "a;?;".
    out += destination.is_string() ? destination.get<std::string>() + ";" : std::string("?;");
  }
  return out;
}

inline std::string destinationsFromExchange(const zusarn::simadaptor::DestinationsText& read) {
  if (!read.wellFormed) return "malformed";
  std::string out;
  for (const auto& destination : read.destinations) {
    out += destination.isString ? destination.name + ";" : std::string("?;");
  }
  return out;
}

inline std::string resourcesFromTree(const Json& tree) {
  if (!tree.is_object()) return "malformed";
  // One true flag in either list is enough. A list that is absent or no object is passed over, and
  // a flag that is not a boolean counts as unset.
  for (const char* list : {"required", "optional"}) {
    auto it = tree.find(list);
    if (it == tree.end() || !it->is_object()) continue;
    auto flag = it->find("calculateIgnoresReservations");
    if (flag != it->end() && flag->is_boolean() && flag->get<bool>()) return "ignores";
  }
  return "respects";
}

inline std::string resourcesFromExchange(const zusarn::simadaptor::ResourcesText& read) {
  if (!read.wellFormed) return "malformed";
  return read.ignoresReservations ? "ignores" : "respects";
}

inline std::string writtenByLibrary(const std::string& text) {
  // -1 asks for the compact form, false leaves non-ASCII characters as UTF-8, and replace writes
  // U+FFFD for invalid bytes where the default would throw.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline std::string writtenByExchange(const std::string& text) {
  std::string out;
  zusarn::simadaptor::appendJsonString(out, text);
  return out;
}

}  // namespace simexchange_testing

#endif  // ZUSARN_PLATFORM_SIMADAPTOR_TESTS_EXCHANGEAGREEMENT_H
