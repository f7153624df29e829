// The simulator's record of the calls it served, for tests to read: a ring
// of the latest entries in compact form, so that a daemon running for days
// against the simulated system does not grow with it.
#ifndef ZUSARN_PLATFORM_SIMADAPTOR_SIMJOURNAL_H
#define ZUSARN_PLATFORM_SIMADAPTOR_SIMJOURNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zusarn {
namespace simadaptor {

struct JournalEntry {
  // Which members the entry has; written in this order after "call".
  enum Member : uint32_t {
    kDevice = 1u << 0,
    kIterator = 1u << 1,
    kSession = 1u << 2,
    kTicket = 1u << 3,
    kAttribute = 1u << 4,
    kEntryPoint = 1u << 5,
    kReason = 1u << 6,
    kPossibilities = 1u << 7,
    kConflicts = 1u << 8,
    kState = 1u << 9,
    kRoutesLeft = 1u << 10,
    kMisuse = 1u << 11,
    kSkipped = 1u << 12,
    kCode = 1u << 13,
  };

  JournalEntry() = default;
  explicit JournalEntry(const char* callName) : call(callName) {}

  const char* call = "";  // a name with static storage
  uint32_t members = 0;
  std::string text;  // the device, attribute or entry point, whichever the entry has
  uintptr_t iterator = 0;
  uint64_t session = 0;
  uint32_t ticket = 0;
  int32_t reason = 0;
  int32_t code = 0;
  uint64_t count = 0;                                    // possibilities or routes left
  const char* state = "";                                // a name with static storage
  std::vector<std::pair<uint64_t, uint32_t>> conflicts;  // (session, ticket)

  JournalEntry& with(Member member) {
    members |= member;
    return *this;
  }
  JournalEntry& withSession(uint64_t value) {
    session = value;
    return with(kSession);
  }
  JournalEntry& withTicket(uint32_t value) {
    ticket = value;
    return with(kTicket);
  }
  JournalEntry& withReason(int32_t value) {
    reason = value;
    return with(kReason);
  }
  JournalEntry& withCode(int32_t value) {
    code = value;
    return with(kCode);
  }
  JournalEntry& withText(Member member, const char* value) {
    text.assign(value ? value : "");
    return with(member);
  }
};

class Journal {
 public:
  explicit Journal(size_t capacity) : capacity_(capacity) {}

  // Takes the oldest entry's place once the ring is full.
  void record(JournalEntry entry);
  void clear();
  size_t size() const { return entries_.size(); }
  // A JSON array of the entries, oldest first.
  std::string text() const;

 private:
  size_t capacity_;
  std::vector<JournalEntry> entries_;
  size_t oldest_ = 0;
};

}  // namespace simadaptor
}  // namespace zusarn

#endif  // ZUSARN_PLATFORM_SIMADAPTOR_SIMJOURNAL_H
