/*
 * Turns a route calculation into JSON texts for an adaptor and the adaptor's reply back into
 * segments. calculateRoute writes its three texts into buffers leased from the thread, calls the
 * adaptor, reads each possibility with parsePossibility, then sets the seeds and adds their
 * unhandled constraints. Until all that has succeeded the segments sit in a local list without an
 * adaptor, so giveBackTickets can undo a refused reply. A growing buffer may move its text, so
 * each write must go on from the position the previous one returned. parseConflicts reads another
 * kind of reply and shares just the helpers.
 */
#include "adaptorExchange.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "RoutingAdaptorWrapper.h"
#include "RoutingAdaptorWrapperAnnotations.h"
#include "status/exception.h"
#include "status/ownedStatus.h"
#include "status/throwError.h"

namespace zusarn {

namespace {

// The unit names and the line constants below end up as "file" and "line" of a thrown payload. The
// lines are fixed numbers, not __LINE__, so moving code leaves the payloads unchanged, while
// changing a constant changes what the tests compare.
constexpr zuerr::Unit kFieldReaderUnit{"SarnUtils", ZU_COMPONENT};
constexpr zuerr::Unit kWrapperUnit{"lua-c/RoutingAdaptorWrapper", ZU_COMPONENT};

constexpr int kMalformedPossibilityLine = 845;
constexpr const char* kMalformedPossibilityText = "possibility is not well-formed JSON";
constexpr int kTicketNotNumberLine = 852;
constexpr const char* kTicketNotNumberText = "ticket must be a number";
constexpr int kCostNotNumberLine = 864;
constexpr const char* kCostNotNumberText = "cost must be a number";
constexpr int kSeedIndexNotNumberLine = 876;
constexpr const char* kSeedIndexNotNumberText = "indexOfStartingSeed must be a number";
constexpr int kDestinationNotStringLine = 888;
constexpr const char* kDestinationNotStringText = "destination must be a string";
constexpr int kConstraintsNotObjectLine = 900;
constexpr const char* kConstraintsNotObjectText = "constraints must be an object";

constexpr int kConflictNotObjectLine = 1210;
constexpr const char* kConflictNotObjectText = "conflict must be an object";
constexpr int kSessionIdNotNumberLine = 1232;
constexpr const char* kSessionIdNotNumberText = "sessionId must be a number";
// A conflict's ticket shares its message with a possibility's ticket; the line, 1244 against 852,
// tells the two refusals apart.
constexpr int kConflictTicketNotNumberLine = 1244;
constexpr const char* kConflictIncompleteText = "sessionId and ticket must be found";
constexpr int kConflictIncompleteLine = 1255;

constexpr int kNoCompoundEndLine = 310;
constexpr const char* kNoCompoundEndText = "jsonz failed to find the end of a compound";
constexpr int kPossibilityNotObjectLine = 681;
constexpr const char* kPossibilityNotObjectText = "possibility must be an object";
constexpr int kNoReplyLine = 690;
constexpr const char* kNoReplyText = "calculateRoute succeeded without a reply";
constexpr int kSeedIndexOutOfRangeLine = 700;
constexpr const char* kSeedIndexOutOfRangeText = "indexOfStartingSeed is out of range";

constexpr size_t kInitialTextSize = 256;

// The text of the object at position (through its end), or everything from
// position when the object does not end.
std::string ownText(const char* position) {
  // last is the closing bracket itself, so last + 1 takes it in: at {"a":1},[] the copy is
  // {"a":1}.
  const char* last = jsonz_findEndOfCompound(position);
  return last ? std::string(position, last + 1) : std::string(position);
}

// "zusarn_debug" of a refused reply: the message and the adaptor's text, as
// JSON when it is exactly one value and as a string otherwise.
zuerr::ErrorDetails replyDetails(const char* message, const std::string& json) {
  zuerr::ErrorDetails details = zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, message);
  // raw puts the reply into the payload as nested JSON, and anything but one complete value would
  // break the payload around it. A reply cut off as [1, therefore goes in as a quoted string.
  if (routingAdaptorWrapper::isSingleJsonValue(json.c_str())) {
    details.raw("json", json);
  } else {
    details.text("json", json);
  }
  return details;
}

bool isMember(const JsonzToken& key, const char* name) {
  return key.length == std::strlen(name) && std::memcmp(key.start, name, key.length) == 0;
}

// A jsonz text in a growable byte buffer of the caller's; every write that
// finds the buffer full and cannot grow it throws std::bad_alloc.
class JsonText {
 public:
  JsonText(const char* initial, std::vector<char>& bytes) : bytes_(bytes) {
    // A buffer that already has 256 bytes or more keeps its size: 4096 bytes grown for an earlier
    // text are used again, and jsonz_init starts the new text over the old one.
    if (bytes_.size() < kInitialTextSize) bytes_.assign(kInitialTextSize, '\0');
    position_ = check(jsonz_init(bytes_.data(), bytes_.size(), initial));
    // The context is the caller's vector, not its bytes, so it stays right after a growth has
    // moved them.
    grow = JsonzGrowContext{routingAdaptorWrapper::growJsonVector, &bytes_};
  }
  // Where the top-level container takes its next member or element.
  char* top() const { return position_; }
  // Needed after each write at the top level: the write may have moved the text, and the old
  // position would then point into freed storage.
  void setTop(char* position) { position_ = check(position); }
  // Turns the null of a failed jsonz call into an exception, so the writers can chain calls
  // without a test after each.
  static char* check(char* position) {
    if (!position) throw std::bad_alloc();
    return position;
  }
  const char* text() const { return bytes_.data(); }

  JsonzGrowContext grow{};

 private:
  std::vector<char>& bytes_;
  char* position_ = nullptr;
};

// The three texts of a calculation. Each thread keeps one set between its
// calculations; a calculation that an adaptor would start inside another on
// the same thread gets a set of its own.
struct CalculationTexts {
  std::vector<char> seeds;
  std::vector<char> destinations;
  std::vector<char> resources;
};

// Texts of a search far larger than usual are not kept.
constexpr size_t kLargestKeptText = 64 * 1024;

class CalculationTextsLease {
 public:
  // Takes the thread's set unless another lease on this thread holds it. No lock is needed, as
  // each thread has its own Kept.
  CalculationTextsLease() : shared_(!threadTexts().inUse) {
    if (shared_) threadTexts().inUse = true;
  }
  ~CalculationTextsLease() {
    if (!shared_) return;
    for (std::vector<char>* bytes : {&texts().seeds, &texts().destinations, &texts().resources}) {
      // Buffers double from 256 bytes, so one of 65536 is kept and one of the next size, 131072,
      // is released. Swapping with an empty vector frees the memory, which clear() would not do.
      if (bytes->size() > kLargestKeptText) std::vector<char>().swap(*bytes);
    }
    // threadTexts() finds the set of the calling thread, so a lease has to end on the thread where
    // it began.
    threadTexts().inUse = false;
  }
  // A copied lease would clear inUse while the other one still works with the set.
  CalculationTextsLease(const CalculationTextsLease&) = delete;
  CalculationTextsLease& operator=(const CalculationTextsLease&) = delete;
  CalculationTexts& texts() { return shared_ ? threadTexts().texts : own_; }

 private:
  struct Kept {
    CalculationTexts texts;
    bool inUse = false;
  };
  static Kept& threadTexts() {
    thread_local Kept kept;
    return kept;
  }
  // Remembered per lease, because inUse is also true while a nested lease exists and cannot tell
  // which of the two has to clear it.
  bool shared_;
  CalculationTexts own_;
};

// Writes one attribute as a member named after it; returns the position after it.
char* writeAttribute(char* position, const TypedAttribute& attribute,
                     const JsonzGrowContext& grow) {
  const char* name = attribute.name.c_str();
  switch (attribute.type) {
    case kAttributeBool:
      return JsonText::check(jsonz_addBoolGrow(position, name, attribute.boolValue(), grow));
    case kAttributeSigned:
      return JsonText::check(jsonz_addInt64Grow(position, name, attribute.signedValue(), grow));
    case kAttributeUnsigned:
      return JsonText::check(jsonz_addUInt64Grow(position, name, attribute.scalarValue, grow));
    case kAttributeString:
      return JsonText::check(jsonz_addStdStringGrow(position, name, attribute.stringValue, grow));
    default:
      // Lists only ever hold the four types; anything else has no encoding.
      return position;
  }
}

// Writes the list's attributes into the object whose closing bracket is at
// position and returns the position after that object.
char* writeAttributes(char* position, const AttributeList& list, const std::set<std::string>* only,
                      const JsonzGrowContext& grow) {
  for (const TypedAttribute* node = list.first(); node; node = list.next(node)) {
    // A null set lets every attribute through, as for the resources; an empty set lets none
    // through.
    if (only && only->count(node->name) == 0) continue;
    position = writeAttribute(position, *node, grow);
  }
  return JsonText::check(jsonz_end(position));
}

// Each seed refers to the adaptor's handled names only while it is asked.
class HandledConstraintsScope {
 public:
  HandledConstraintsScope(const std::vector<HopRecord*>& seeds, const std::set<std::string>& names)
      : seeds_(seeds) {
    // The seeds point at the set itself, so it has to outlive the scope; calculateRoute declares
    // it before the scope, and it is destroyed after it.
    for (HopRecord* seed : seeds_) seed->handledConstraints = &names;
  }
  ~HandledConstraintsScope() {
    // Runs also when the calculation throws, so no seed is left pointing at a set that is gone.
    for (HopRecord* seed : seeds_) seed->handledConstraints = nullptr;
  }

 private:
  const std::vector<HopRecord*>& seeds_;
};

}  // namespace

namespace SarnUtils {

const char* parseConstraints(const char* position, RouteSegment& segment) {
  bool more = false;
  JsonzToken key;
  const char* member = jsonz_firstMember(position, &key, &more);
  // For {} the position is set but more is false, so the loop is skipped and the position after
  // the object is returned. A malformed member gives a null position, which parsePossibility
  // refuses.
  while (member && more) {
    JsonzToken value;
    const char* after = jsonz_parseValue(member, &value);
    if (!after) return nullptr;
    const std::string name(key.start, key.length);
    switch (value.type) {
      case jsonz_typeNumber: {
        // Being unmet is what counts; a value that does not fit stays 0.
        uint64_t number = 0;
        jsonz_tokenToUInt64(value, &number);
        segment.unmetConstraints.addUnsigned(name, number);
        break;
      }
      case jsonz_typeString:
        segment.unmetConstraints.addString(name, std::string(value.start, value.length));
        break;
      case jsonz_typeBool:
        // A bool token carries its value in start: null reads as false, anything else as true.
        segment.unmetConstraints.addBool(name, value.start != nullptr);
        break;
      default:
        break;
    }
    member = jsonz_nextMember(after, &key, &more);
  }
  return member;
}

const char* parsePossibility(const char* position, RouteSegment& segment) {
  // Quotes just this possibility, not the whole reply. The code after each call relies on refuse
  // throwing, since it goes on to use member and after without another test.
  auto refuse = [position](int line, const char* message) {
    zuerr::throwError(zuerr::errors::kZuorsaInvalidParameter, kFieldReaderUnit.at(line),
                      replyDetails(message, ownText(position)));
  };
  bool more = false;
  JsonzToken key;
  const char* member = jsonz_firstMember(position, &key, &more);
  if (!member) refuse(kMalformedPossibilityLine, kMalformedPossibilityText);
  // Members are taken in text order, so a repeated name overwrites: ticket 1 and then 2 leaves 2,
  // while constraints add up. An absent member leaves the segment's field as it was, and an
  // unknown one is stepped over with all it contains.
  while (more) {
    JsonzToken value;
    const char* after = jsonz_parseValue(member, &value);
    if (!after) refuse(kMalformedPossibilityLine, kMalformedPossibilityText);
    if (isMember(key, "ticket")) {
      // Being a number is not enough, it must also convert: -1 is refused with the same message as
      // "7", while 3.9 is taken as 3.
      if (value.type != jsonz_typeNumber || !jsonz_tokenToUInt32(value, &segment.ticket)) {
        refuse(kTicketNotNumberLine, kTicketNotNumberText);
      }
    } else if (isMember(key, "cost")) {
      if (value.type != jsonz_typeNumber || !jsonz_tokenToUInt32(value, &segment.cost)) {
        refuse(kCostNotNumberLine, kCostNotNumberText);
      }
    } else if (isMember(key, "indexOfStartingSeed")) {
      if (value.type != jsonz_typeNumber ||
          !jsonz_tokenToUInt32(value, &segment.indexOfStartingSeed)) {
        refuse(kSeedIndexNotNumberLine, kSeedIndexNotNumberText);
      }
    } else if (isMember(key, "destination")) {
      if (value.type != jsonz_typeString) {
        refuse(kDestinationNotStringLine, kDestinationNotStringText);
      }
      segment.destination.assign(value.start, value.length);
    } else if (isMember(key, "constraints")) {
      // Unmet constraints read as anything but an object would be lost, and
      // the route would look as if it met them.
      if (value.type != jsonz_typeObject) {
        refuse(kConstraintsNotObjectLine, kConstraintsNotObjectText);
      }
      // The object is gone through twice: parseValue has already found its end in after, and this
      // call starts again at its opening bracket to collect the members. So the returned position
      // matters only for being null.
      if (!parseConstraints(member, segment)) {
        refuse(kMalformedPossibilityLine, kMalformedPossibilityText);
      }
    }
    member = jsonz_nextMember(after, &key, &more);
    if (!member) refuse(kMalformedPossibilityLine, kMalformedPossibilityText);
  }
  return member;
}

void parseConflicts(const char* conflicts, const std::string& adaptorName,
                    std::vector<RouteRef>& out) {
  auto fail = [conflicts](int line, const char* message) {
    zuerr::throwError(zuerr::errors::kZuorsaInvalidParameter, kFieldReaderUnit.at(line),
                      replyDetails(message, conflicts ? conflicts : ""));
  };
  for (const char* element = jsonz_firstElement(conflicts); element;) {
    JsonzToken value;
    const char* after = jsonz_parseValue(element, &value);
    if (!after || value.type != jsonz_typeObject) {
      fail(kConflictNotObjectLine, kConflictNotObjectText);
    }
    // Presence needs flags of its own, because 0 is a valid ticket: {"ticket":0,"sessionId":1}
    // gives a key with session 1 and ticket 0.
    bool haveSession = false;
    bool haveTicket = false;
    RouteRef key{adaptorName, 0, 0};
    bool more = false;
    JsonzToken name;
    for (const char* member = jsonz_firstMember(element, &name, &more); member && more;) {
      JsonzToken memberValue;
      const char* next = jsonz_parseValue(member, &memberValue);
      if (!next) fail(kConflictNotObjectLine, kConflictNotObjectText);
      if (isMember(name, "sessionId")) {
        if (memberValue.type != jsonz_typeNumber ||
            !jsonz_tokenToUInt64(memberValue, &key.session)) {
          fail(kSessionIdNotNumberLine, kSessionIdNotNumberText);
        }
        haveSession = true;
      } else if (isMember(name, "ticket")) {
        if (memberValue.type != jsonz_typeNumber ||
            !jsonz_tokenToUInt32(memberValue, &key.ticket)) {
          fail(kConflictTicketNotNumberLine, kTicketNotNumberText);
        }
        haveTicket = true;
      }
      member = jsonz_nextMember(next, &name, &more);
    }
    if (!haveSession || !haveTicket) fail(kConflictIncompleteLine, kConflictIncompleteText);
    // Keys go out as they are read, so when the second element is refused the first one's key is
    // already in the caller's list.
    out.push_back(std::move(key));
    element = jsonz_nextElement(after);
  }
}

}  // namespace SarnUtils

namespace routingAdaptorWrapper {

std::string copyJsonCompound(const char* position) {
  const char* last = jsonz_findEndOfCompound(position);
  // Refuses with kInvalidParameter, not the readers' kZuorsaInvalidParameter: the code is -52005
  // for both, but the payload's error_constant differs.
  if (!last) {
    zuerr::throwError(zuerr::errors::kInvalidParameter, kWrapperUnit.at(kNoCompoundEndLine),
                      replyDetails(kNoCompoundEndText, position ? position : ""));
  }
  return std::string(position, last + 1);
}

char* growJsonVector(char* position, void* context) {
  auto* bytes = static_cast<std::vector<char>*>(context);
  // Has to be worked out before the resize, which may free the storage position points into. Byte
  // 200 of 256 becomes byte 200 of 512. Doubling needs a vector that is not empty, which
  // JsonText's first 256 bytes ensure.
  const size_t offset = static_cast<size_t>(position - bytes->data());
  try {
    bytes->resize(bytes->size() * 2, '\0');
  } catch (const std::bad_alloc&) {
    // Null instead of an exception, so that none passes through jsonz; JsonText::check makes it
    // std::bad_alloc again in the writer.
    return nullptr;
  }
  // A null initial text leaves what was written in place; jsonz is only given the new storage and
  // its size.
  if (!jsonz_init(bytes->data(), bytes->size(), nullptr)) return nullptr;
  return bytes->data() + offset;
}

const char* writeSeeds(const std::vector<HopRecord*>& seeds, const std::set<std::string>& handled,
                       std::vector<char>& buffer) {
  JsonText text("[]", buffer);
  for (const HopRecord* seed : seeds) {
    // A null name makes the object an element of the array instead of a named member.
    char* object = JsonText::check(jsonz_beginObjectGrow(text.top(), nullptr, text.grow));
    object = JsonText::check(jsonz_addStdStringGrow(object, "terminal", seed->terminal, text.grow));
    object = JsonText::check(jsonz_addUInt32Grow(object, "cost", seed->cost, text.grow));
    object = JsonText::check(
        jsonz_addStdStringGrow(object, "srcDeviceToken", seed->srcDeviceToken, text.grow));
    char* constraints = JsonText::check(jsonz_beginObjectGrow(object, "constraints", text.grow));
    // A seed without a list still gets "constraints":{}, so each seed in the text has the same
    // four members.
    if (seed->constraints) {
      object = writeAttributes(constraints, *seed->constraints, &handled, text.grow);
    } else {
      object = JsonText::check(jsonz_end(constraints));
    }
    // Closing the seed's object gives the position in the array where the next seed goes.
    text.setTop(jsonz_end(object));
  }
  // The text lies in the caller's buffer, so the pointer holds until that buffer is written again,
  // resized or destroyed.
  return text.text();
}

const char* writeDestinations(const char* const* destinations, std::vector<char>& buffer) {
  JsonText text("[]", buffer);
  // A null list is taken like one that holds just its terminator: both give [].
  for (const char* const* destination = destinations; destination && *destination; ++destination) {
    text.setTop(jsonz_addStringGrow(text.top(), nullptr, *destination, text.grow));
  }
  return text.text();
}

const char* writeResources(const AttributeList& required, const AttributeList& optional,
                           std::vector<char>& buffer) {
  JsonText text("{}", buffer);
  if (!required.empty()) {
    char* object = JsonText::check(jsonz_beginObjectGrow(text.top(), "required", text.grow));
    text.setTop(writeAttributes(object, required, nullptr, text.grow));
  }
  if (!optional.empty()) {
    char* object = JsonText::check(jsonz_beginObjectGrow(text.top(), "optional", text.grow));
    text.setTop(writeAttributes(object, optional, nullptr, text.grow));
  }
  return text.text();
}

void giveBackTickets(RoutingAdaptorWrapper& adaptor, const char* possibilities) noexcept {
  if (!possibilities) return;
  try {
    // Elements that are not objects are passed over, so [5,{"ticket":9003}] still gives 9003 back.
    // An element that cannot be parsed ends the walk, as there is no position to go on from.
    for (const char* element = jsonz_firstElement(possibilities); element;) {
      JsonzToken value;
      const char* after = jsonz_parseValue(element, &value);
      if (!after) return;
      if (value.type == jsonz_typeObject) {
        // As the possibility reader: the last numeric "ticket" counts, 0
        // without one.
        uint32_t ticket = 0;
        bool readable = true;
        bool more = false;
        JsonzToken key;
        for (const char* member = jsonz_firstMember(element, &key, &more); member && more;) {
          JsonzToken memberValue;
          const char* next = jsonz_parseValue(member, &memberValue);
          if (!next) break;
          if (isMember(key, "ticket") && (memberValue.type != jsonz_typeNumber ||
                                          !jsonz_tokenToUInt32(memberValue, &ticket))) {
            readable = false;
          }
          member = jsonz_nextMember(next, &key, &more);
        }
        if (readable) adaptor.destroyRoute(ticket);
      }
      element = jsonz_nextElement(after);
    }
  } catch (...) {
    // The failure that made us give the tickets back is the one reported.
  }
}

int32_t calculateRoute(RoutingAdaptorWrapper& adaptor, const std::vector<HopRecord*>& seeds,
                       const char* const* destinations, const AttributeList& requiredModifiers,
                       const AttributeList& optionalModifiers, SegmentList& out) {
  // Requires an adaptor that is owned by a shared_ptr. As the first local it is released last,
  // after the reply and the segments of a refused one.
  std::shared_ptr<RoutingAdaptorWrapper> keepAlive = adaptor.shared_from_this();
  const std::set<std::string> handled = adaptor.getHandledConstraints();
  HandledConstraintsScope scope(seeds, handled);
  CalculationTextsLease lease;
  CalculationTexts& texts = lease.texts();
  // The adaptor gets all three texts in one call, so each needs a buffer of its own; a shared one
  // would be overwritten by the next writer.
  const char* seedsText = writeSeeds(seeds, handled, texts.seeds);
  const char* destinationsText = writeDestinations(destinations, texts.destinations);
  const char* resourcesText = writeResources(requiredModifiers, optionalModifiers, texts.resources);

  // Declared outside the try block because the handler reads the reply's text a second time.
  AdaptorReply reply;
  // A failure thrown here is outside the try block: it reaches the caller unchanged and no ticket
  // is given back.
  const int32_t result = adaptor.calculateRoute(seedsText, destinationsText, resourcesText, reply);
  if (!reply.text) {
    zuerr::throwError(zuerr::errors::kZuorsaInvalidParameter, kWrapperUnit.at(kNoReplyLine),
                      zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kNoReplyText));
  }

  SegmentList fresh;
  try {
    for (const char* element = jsonz_firstElement(reply.text); element;) {
      JsonzToken peeked;
      // Peeking leaves element where it is, so parsePossibility can start at the same opening
      // bracket.
      if (!jsonz_peekValue(element, &peeked) || peeked.type != jsonz_typeObject) {
        zuerr::throwError(
            zuerr::errors::kZuorsaInvalidParameter, kWrapperUnit.at(kPossibilityNotObjectLine),
            zuerr::ErrorDetails().text(zuerr::members::kZusarnDebug, kPossibilityNotObjectText));
      }
      auto segment = std::make_unique<RouteSegment>();
      const char* after = SarnUtils::parsePossibility(element, *segment);
      fresh.push_back(std::move(segment));
      element = jsonz_nextElement(after);
    }
    for (const std::unique_ptr<RouteSegment>& segment : fresh) {
      // With two seeds 0 and 1 are valid and 2 is refused; without the test the subscript below
      // would read past the end of seeds. A possibility that names no index was read as 0.
      if (segment->indexOfStartingSeed >= seeds.size()) {
        zuerr::throwError(
            zuerr::errors::kZuorsaInvalidParameter, kWrapperUnit.at(kSeedIndexOutOfRangeLine),
            zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kSeedIndexOutOfRangeText)
                .unsignedNumber("indexOfStartingSeed", segment->indexOfStartingSeed)
                .unsignedNumber("seeds", seeds.size()));
      }
      segment->seed = seeds[segment->indexOfStartingSeed];
    }
    // Runs once each segment has its seed and while the seeds still refer to the handled names. It
    // is inside the try block, so a failure here gives the tickets back too.
    copyUnhandledSeedConstraints(fresh);
  } catch (...) {
    // No segment has its adaptor yet, so deleting them destroys nothing:
    // every ticket of the reply goes back exactly once, here.
    fresh.clear();
    giveBackTickets(adaptor, reply.text);
    throw;
  }
  // From here on deleting a segment gives its ticket back, so this waits until the reply is
  // accepted as a whole. The splice then moves the segments over without copying them.
  for (const std::unique_ptr<RouteSegment>& segment : fresh) segment->adaptor = &adaptor;
  out.splice(out.end(), fresh);
  return result;
}

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
