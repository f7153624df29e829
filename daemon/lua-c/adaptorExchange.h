// The JSON texts of a route calculation between the daemon and a routing
// adaptor: the seeds, destinations and resources the daemon writes, and the
// readers of the adaptor's replies (possibilities and conflicts). Every
// ticket of a possibilities reply is either taken over by exactly one
// segment or handed back to the adaptor, also when the reply is refused.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ReservationRegistry.h"
#include "RouteTypes.h"
#include "SarnUtils.h"
#include "json/jsonz.h"

namespace zusarn {

// Readers of adaptor replies into the daemon's records; the field reader
// they build on (SarnUtils::getField) is the adaptor writers' own, in
// SarnUtils.h. Failures throw -52005 "zuorsaerr_invalidParameter".
namespace SarnUtils {

// Fills the segment from the possibility object at position; returns the
// position after the object.
const char* parsePossibility(const char* position, RouteSegment& segment);
// Adds one unmet constraint per member of the object at position: numbers
// unsigned, strings, bools; null, objects and arrays are skipped.
const char* parseConstraints(const char* position, RouteSegment& segment);
// Appends one key per {"sessionId", "ticket"} element of a conflicts reply.
void parseConflicts(const char* conflicts, const std::string& adaptorName,
                    std::vector<RouteRef>& out);

}  // namespace SarnUtils

namespace routingAdaptorWrapper {

class RoutingAdaptorWrapper;

// The object or array that begins exactly at position, through its closing
// bracket; -52005 when there is no complete one.
std::string copyJsonCompound(const char* position);
// Grow callback for a jsonz text kept in a std::vector<char> (the context):
// doubles it and returns the position in the new storage, or null.
char* growJsonVector(char* position, void* context);

// The writers of a calculation's texts put them into a byte buffer, which
// they grow by doubling (from 256 bytes) as they need, and return the text.
// A buffer may be handed in again: it keeps its size, so a thread that
// calculates routes of one kind writes its texts without allocating.
// [{"terminal","cost","srcDeviceToken","constraints":{handled ones}}...]
const char* writeSeeds(const std::vector<HopRecord*>& seeds, const std::set<std::string>& handled,
                       std::vector<char>& buffer);
// ["T1","T2",...] from a null-terminated list.
const char* writeDestinations(const char* const* destinations, std::vector<char>& buffer);
// {"required":{...},"optional":{...}}, each only when not empty.
const char* writeResources(const AttributeList& required, const AttributeList& optional,
                           std::vector<char>& buffer);

// One calculation through the adaptor: the out list receives one segment per
// possibility, in reply order, with its seed and adaptor set and the seed's
// unhandled constraints added as unmet. Returns the adaptor's result. An
// adaptor failure is thrown with its code and payload unchanged; a reply
// that cannot be read is refused (-52005) after every one of its tickets was
// handed back, and leaves the out list as it was.
int32_t calculateRoute(RoutingAdaptorWrapper& adaptor, const std::vector<HopRecord*>& seeds,
                       const char* const* destinations, const AttributeList& requiredModifiers,
                       const AttributeList& optionalModifiers, SegmentList& out);

// Hands every ticket of a possibilities reply back to the adaptor, reading
// each as the possibility reader would; never throws.
void giveBackTickets(RoutingAdaptorWrapper& adaptor, const char* possibilities) noexcept;

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
