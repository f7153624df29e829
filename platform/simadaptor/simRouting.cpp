/*
 * Turns a device's terminals and connections into a graph of numbered hops and finds the best path
 * from a seed to each wanted terminal. The constructor resolves names to indices once, so that the
 * search works on numbers alone. A Search then walks depth first, keeping the current path, its
 * cost and its unmet constraints up to date through paired push and pop, and hands each path that
 * ends at a wanted terminal to consider. Its state is reused from run to run, which relies on
 * every step being undone.
 */
#include "simRouting.h"

namespace zusarn {
namespace simadaptor {

namespace {

using simsystem::AttributeValue;
using simsystem::Connection;
using simsystem::Device;
using simsystem::Terminal;

std::string lineKey(const std::string& busType, const std::string& busName, uint32_t line) {
  return busType + "!!" + busName + "/" + std::to_string(line);
}

// The bus line a connection puts a signal on; a connection from a line
// terminal to itself only passes it along and drives nothing.
std::string drivenLine(const Device& device, const Connection& connection) {
  if (simsystem::equalsAsciiFolded(connection.from, connection.to)) return std::string();
  const Terminal* to = device.findTerminal(connection.to);
  if (!to || !to->hasBus()) return std::string();
  const AttributeValue* line = to->attribute("busLine");
  uint32_t number = line && line->kind == AttributeValue::Kind::U32 ? line->number : 0;
  return lineKey(to->stringAttribute("busType"), device.busNameOf(*to), number);
}

}  // namespace

RoutingModel::RoutingModel(const Device& device) : device_(device) {
  const size_t count = device.terminals.size();
  canonical_.resize(count);
  onBus_.resize(count);
  outgoing_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const Terminal& terminal = device.terminals[i];
    // A terminal stands for itself unless it is an alias whose canonical name is found on the
    // device.
    canonical_[i] = static_cast<uint32_t>(i);
    if (terminal.isAlias()) {
      uint32_t target = this->terminal(terminal.canonicalName());
      if (target != kNone) canonical_[i] = target;
    }
    onBus_[i] = terminal.hasBus();
  }
  for (const Connection& connection : device.connections) {
    uint32_t from = terminal(connection.from);
    uint32_t to = terminal(connection.to);
    // The reader resolves every connection; a hand-made device may not.
    if (from == kNone || to == kNone) continue;
    Hop hop;
    hop.to = to;
    hop.cost = connection.cost;
    for (const std::string& name : connection.cannotMeet) {
      // A new name gets the next free number and a known one keeps its own, so ids run from 0
      // without gaps and index constraintNames_.
      auto known = constraintIds_.emplace(name, static_cast<uint32_t>(constraintNames_.size()));
      if (known.second) constraintNames_.push_back(name);
      uint32_t id = known.first->second;
      bool listed = false;
      for (uint32_t other : hop.cannotMeet) listed = listed || other == id;
      if (!listed) hop.cannotMeet.push_back(id);
    }
    for (const std::string& resource : connection.resources) {
      hop.holds.push_back(device.deviceName + "/" + resource);
    }
    std::string line = drivenLine(device, connection);
    if (!line.empty()) {
      hop.holds.push_back(line);
      hop.drivesLine = true;
    }
    // The hop's index is the size of hops_ before it is added, so this has to come before the push
    // below.
    outgoing_[from].push_back(static_cast<uint32_t>(hops_.size()));
    hops_.push_back(std::move(hop));
  }
}

uint32_t RoutingModel::terminal(const std::string& name) const {
  size_t position = device_.terminalPosition(name);
  return position == Device::kNoTerminal ? kNone : static_cast<uint32_t>(position);
}

uint32_t RoutingModel::constraint(const std::string& name) const {
  auto it = constraintIds_.find(name);
  return it == constraintIds_.end() ? kNone : it->second;
}

// One depth-first walk over every path from the seed: paths reach each
// terminal in connection order, so only a strictly better one replaces the
// best so far.
RoutingModel::Search::Search(const RoutingModel& model, const std::vector<uint32_t>& slotOf,
                             size_t slots, HopFilter& filter)
    : model_(model),
      slotOf_(slotOf),
      filter_(filter),
      best_(slots),
      visited_(model.terminalCount(), false),
      unmetCount_(model.constraintCount(), 0) {
  hops_.reserve(kMaximumHops);
}

// The result refers to best_, which the next run overwrites. demanded is indexed by constraint id
// and must cover all of the model's ids.
const std::vector<RoutingModel::Path>& RoutingModel::Search::run(
    uint32_t seed, const std::vector<bool>& demanded) {
  demanded_ = &demanded;
  for (Path& path : best_) {
    path.found = false;
    path.hops.clear();
  }
  visited_[seed] = true;
  // The walk below never returns to the seed, as it is marked visited. A seed that is itself
  // wanted can therefore be reached only by a connection to itself, tried here as a path of one
  // hop.
  if (slotOf_[seed] != kNone) {
    for (uint32_t hop : model_.outgoing_[seed]) {
      if (model_.hops_[hop].to != seed || !filter_.usable(hop)) continue;
      push(hop);
      consider(slotOf_[seed]);
      pop();
    }
  }
  from(seed);
  visited_[seed] = false;
  return best_;
}

void RoutingModel::Search::from(uint32_t at) {
  // A path of the maximum length has already been considered by the caller; it is just not
  // extended.
  if (hops_.size() >= kMaximumHops) return;
  for (uint32_t hop : model_.outgoing_[at]) {
    const uint32_t to = model_.hops_[hop].to;
    if (visited_[to] || !filter_.usable(hop)) continue;
    push(hop);
    if (slotOf_[to] != kNone) consider(slotOf_[to]);
    // Leaving a device over a line and coming back is a route across
    // devices, which the daemon searches for itself.
    if (!model_.onBus_[to]) {
      // The mark covers only the current path and is taken back afterwards, so that other paths
      // may pass through the same terminal.
      visited_[to] = true;
      from(to);
      visited_[to] = false;
    }
    pop();
  }
}

void RoutingModel::Search::push(uint32_t hop) {
  const Hop& h = model_.hops_[hop];
  hops_.push_back(hop);
  cost_ += h.cost;
  for (uint32_t id : h.cannotMeet) {
    // A demanded constraint counts once however many hops fail it. If two hops on the path fail
    // the same one, its count is 2 and unmet_ rises by 1; popping one of them leaves unmet_
    // unchanged.
    if ((*demanded_)[id] && unmetCount_[id]++ == 0) ++unmet_;
  }
}

void RoutingModel::Search::pop() {
  const Hop& h = model_.hops_[hops_.back()];
  hops_.pop_back();
  cost_ -= h.cost;
  for (uint32_t id : h.cannotMeet) {
    if ((*demanded_)[id] && --unmetCount_[id] == 0) --unmet_;
  }
}

// Fewer unmet constraints come first, then lower cost, then fewer hops: a path with none unmet at
// cost 9 beats one with a single unmet at cost 2. On a full tie the earlier path stays.
void RoutingModel::Search::consider(uint32_t slot) {
  Path& best = best_[slot];
  bool better = !best.found || unmet_ < best.unmet ||
                (unmet_ == best.unmet &&
                 (cost_ < best.cost || (cost_ == best.cost && hops_.size() < best.hops.size())));
  if (!better) return;
  best.found = true;
  best.hops = hops_;
  best.unmet = unmet_;
  best.cost = cost_;
}

}  // namespace simadaptor
}  // namespace zusarn
