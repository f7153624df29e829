// The texts of a route calculation without a tree in between: the seeds and
// destinations are read as a stream of parser events, keeping only what the
// calculation looks at, and the reply is written straight into its text. A
// tree of a dozen seeds with their device tokens would cost more than the
// search. Reading accepts exactly what the JSON library's tree parser accepts
// and keeps, of members of equal names, the last, as that parser does; writing
// gives the bytes that library would write.
#ifndef ZUSARN_PLATFORM_SIMADAPTOR_SIMEXCHANGE_H
#define ZUSARN_PLATFORM_SIMADAPTOR_SIMEXCHANGE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zusarn {
namespace simadaptor {

struct SeedText {
  bool isObject = false;
  bool terminalIsString = false;  // its last "terminal" member is a string
  std::string terminal;
  bool costIsUnsigned = false;  // its last "cost" member is an unsigned integer
  uint64_t cost = 0;
  bool constraintsIsObject = false;  // its last "constraints" member is an object
  std::map<std::string, nlohmann::json> constraints;
};

struct DestinationText {
  bool isString = false;
  std::string name;
};

struct SeedsText {
  bool wellFormed = false;  // JSON, and an array
  std::vector<SeedText> seeds;
};

struct DestinationsText {
  bool wellFormed = false;
  std::vector<DestinationText> destinations;
};

// Strict JSON as the JSON library's event interface gives it, for the
// readers below: the same texts accepted (a leading byte order mark skipped,
// no comments, nothing after the value), the same events, without the
// library's cost per character.
bool readJsonEvents(const char* text, nlohmann::json_sax<nlohmann::json>& events);

struct ResourcesText {
  bool wellFormed = false;  // JSON, and an object
  // Its last "required" or its last "optional" member is an object whose
  // last "calculateIgnoresReservations" member is true.
  bool ignoresReservations = false;
};

SeedsText readSeeds(const char* text);
DestinationsText readDestinations(const char* text);
ResourcesText readResources(const char* text);

// Appends text as a JSON string; text is valid UTF-8, as the readers give it.
void appendJsonString(std::string& out, const std::string& text);

}  // namespace simadaptor
}  // namespace zusarn

#endif  // ZUSARN_PLATFORM_SIMADAPTOR_SIMEXCHANGE_H
