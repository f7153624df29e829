// Which session was given which ticket, without remembering every ticket.
// Tickets are unique across the library; each session takes them from blocks
// of its own, so that the owner of any ticket ever given out is known from its
// block, in memory bounded by the number of blocks however long the library
// runs. That is what tells a ticket destroyed twice from one never given out.
#ifndef ZUSARN_PLATFORM_SIMADAPTOR_SIMTICKETS_H
#define ZUSARN_PLATFORM_SIMADAPTOR_SIMTICKETS_H

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zusarn {
namespace simadaptor {

class TicketBook {
 public:
  // Whether session still has a route with a ticket in [first, last].
  using LiveIn = std::function<bool(uint64_t session, uint32_t first, uint32_t last)>;

  // Tickets below 2^ticketBits, in blocks of 2^blockBits; 0 is never given out.
  explicit TicketBook(unsigned blockBits = 16, unsigned ticketBits = 32);

  // A ticket for session that no session has a live route with. Once every
  // block has an owner, the next one without live routes changes hands and
  // its old tickets count as never given out.
  uint32_t issue(uint64_t session, const LiveIn& liveIn);
  bool issued(uint64_t session, uint32_t ticket) const;
  // A ticket the session took from elsewhere (an injected reply names it);
  // whoever chose it keeps it apart from other sessions' tickets.
  void adopt(uint64_t session, uint32_t ticket);
  // The session ended: its blocks are free again.
  void forget(uint64_t session);

 private:
  struct Holding {
    std::vector<uint32_t> blocks;  // the last is the one being given out
    uint32_t used = 0;             // tickets given out of the last block
    std::unordered_set<uint32_t> adopted;
  };

  void claim(uint64_t session, Holding& holding, const LiveIn& liveIn);
  void take(uint64_t session, Holding& holding, uint32_t block);
  uint32_t first(uint32_t block) const { return block << blockBits_; }

  unsigned blockBits_;
  uint32_t blockSize_;
  uint32_t blockCount_;
  uint32_t nextBlock_ = 0;
  std::unordered_map<uint64_t, Holding> holdings_;
  std::unordered_map<uint32_t, uint64_t> owners_;
};

}  // namespace simadaptor
}  // namespace zusarn

#endif  // ZUSARN_PLATFORM_SIMADAPTOR_SIMTICKETS_H
