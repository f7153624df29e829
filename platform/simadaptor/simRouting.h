// The routing inside one simulated device by integer ids, built once per
// session from its description, so that a calculation walks arrays instead of
// comparing names.
#ifndef ZUSARN_PLATFORM_SIMADAPTOR_SIMROUTING_H
#define ZUSARN_PLATFORM_SIMADAPTOR_SIMROUTING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "simsystem/simDescription.h"

namespace zusarn {
namespace simadaptor {

// Longest chain of internal connections one route may take.
constexpr size_t kMaximumHops = 6;

class RoutingModel {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // One connection of the description.
  struct Hop {
    uint32_t to = 0;
    uint32_t cost = 0;
    std::vector<uint32_t> cannotMeet;  // constraint ids, each once
    // What a reserved route through here holds: "<device>/<resource>" for
    // each resource, then the bus line it drives, if any.
    std::vector<std::string> holds;
    bool drivesLine = false;
  };

  // The best chain found for one target; hops index hop().
  struct Path {
    bool found = false;
    std::vector<uint32_t> hops;
    size_t unmet = 0;
    uint64_t cost = 0;
  };

  // Tells whether a calculation may take a hop.
  class HopFilter {
   public:
    virtual bool usable(uint32_t hop) = 0;

   protected:
    ~HopFilter() = default;
  };

  explicit RoutingModel(const simsystem::Device& device);

  // The first terminal of that name, without regard to ASCII case; kNone when none.
  uint32_t terminal(const std::string& name) const;
  // An alias's target, any other terminal itself.
  uint32_t canonical(uint32_t terminal) const { return canonical_[terminal]; }
  const std::string& name(uint32_t terminal) const { return device_.terminals[terminal].name; }
  size_t terminalCount() const { return canonical_.size(); }
  const Hop& hop(uint32_t index) const { return hops_[index]; }
  size_t hopCount() const { return hops_.size(); }
  // A constraint some connection cannot meet; kNone for any other name.
  uint32_t constraint(const std::string& name) const;
  const std::string& constraintName(uint32_t id) const { return constraintNames_[id]; }
  size_t constraintCount() const { return constraintNames_.size(); }

  // Searches of one calculation, sharing their scratch space. run gives the
  // best path from a seed to every terminal t with slotOf[t] != kNone, at
  // slotOf[t]: fewest unmet constraints (those whose id demanded marks), then
  // lowest cost, then fewest hops, then the first in connection order. A path
  // has no repeated terminal and no bus terminal on its way; the seed reaches
  // itself only through a connection to itself. Hops that the filter refuses
  // are never taken.
  class Search {
   public:
    Search(const RoutingModel& model, const std::vector<uint32_t>& slotOf, size_t slots,
           HopFilter& filter);
    // Valid until the next run.
    const std::vector<Path>& run(uint32_t seed, const std::vector<bool>& demanded);

   private:
    void from(uint32_t at);
    void push(uint32_t hop);
    void pop();
    void consider(uint32_t slot);

    const RoutingModel& model_;
    const std::vector<uint32_t>& slotOf_;
    HopFilter& filter_;
    const std::vector<bool>* demanded_ = nullptr;
    std::vector<Path> best_;
    std::vector<bool> visited_;
    std::vector<uint32_t> unmetCount_;
    std::vector<uint32_t> hops_;
    size_t unmet_ = 0;
    uint64_t cost_ = 0;
  };

 private:
  const simsystem::Device& device_;
  std::vector<uint32_t> canonical_;
  std::vector<bool> onBus_;
  std::vector<Hop> hops_;
  std::vector<std::vector<uint32_t>> outgoing_;  // per terminal, in description order
  std::vector<std::string> constraintNames_;
  std::unordered_map<std::string, uint32_t> constraintIds_;
};

}  // namespace simadaptor
}  // namespace zusarn

#endif  // ZUSARN_PLATFORM_SIMADAPTOR_SIMROUTING_H
