/*
 * Keeps the latest calls in a ring and turns them into JSON only when asked. Recording appends
 * until the capacity is reached and then overwrites the slot at oldest_, which text() takes as its
 * starting point to restore the order of the calls.
 */
#include "simJournal.h"

#include <nlohmann/json.hpp>

namespace zusarn {
namespace simadaptor {

namespace {

using Out = nlohmann::ordered_json;

// The ordered JSON type keeps members in the order they are assigned, so the order of these
// statements is the order in the output.
Out written(const JournalEntry& entry) {
  using M = JournalEntry;
  Out out = Out::object();
  out["call"] = entry.call;
  auto has = [&](uint32_t member) { return (entry.members & member) != 0; };
  if (has(M::kDevice)) out["device"] = entry.text;
  if (has(M::kIterator)) out["iterator"] = entry.iterator;
  if (has(M::kSession)) out["session"] = entry.session;
  if (has(M::kTicket)) out["ticket"] = entry.ticket;
  if (has(M::kAttribute)) out["attribute"] = entry.text;
  if (has(M::kEntryPoint)) out["entryPoint"] = entry.text;
  if (has(M::kReason)) out["reason"] = entry.reason;
  if (has(M::kPossibilities)) out["possibilities"] = entry.count;
  if (has(M::kConflicts)) {
    Out list = Out::array();
    for (const auto& holder : entry.conflicts) {
      list.push_back(Out{{"sessionId", holder.first}, {"ticket", holder.second}});
    }
    out["conflicts"] = list;
  }
  if (has(M::kState)) out["state"] = entry.state;
  if (has(M::kRoutesLeft)) out["routesLeft"] = entry.count;
  if (has(M::kMisuse)) out["misuse"] = true;
  if (has(M::kSkipped)) out["skipped"] = true;
  if (has(M::kCode)) out["code"] = entry.code;
  return out;
}

}  // namespace

void Journal::record(JournalEntry entry) {
  // Without this, a capacity of zero would reach the modulo below and divide by zero.
  if (capacity_ == 0) return;
  if (entries_.size() < capacity_) {
    entries_.push_back(std::move(entry));
  } else {
    // With capacity 3, a fourth entry lands in slot 0 and oldest_ becomes 1, so text() reads slots
    // 1, 2, 0.
    entries_[oldest_] = std::move(entry);
    oldest_ = (oldest_ + 1) % capacity_;
  }
}

void Journal::clear() {
  entries_.clear();
  entries_.shrink_to_fit();
  oldest_ = 0;
}

std::string Journal::text() const {
  Out list = Out::array();
  for (size_t i = 0; i < entries_.size(); ++i) {
    list.push_back(written(entries_[(oldest_ + i) % entries_.size()]));
  }
  // Entry text may hold bytes that are not UTF-8; the default handler would throw on them, this
  // one substitutes the replacement character.
  return list.dump(-1, ' ', false, Out::error_handler_t::replace);
}

}  // namespace simadaptor
}  // namespace zusarn
