/*
 * Hands out tickets from a ring of blocks and later tells from a ticket's block whether a session
 * was given it. issue draws from the last block in the session's Holding and calls claim once that
 * block is spent; claim walks nextBlock_ round the ring and take records the new owner. owners_
 * and the blocks lists mirror each other, so a change of hands has to update both.
 */
#include "simTickets.h"

#include <algorithm>
#include <stdexcept>

namespace zusarn {
namespace simadaptor {

TicketBook::TicketBook(unsigned blockBits, unsigned ticketBits)
    : blockBits_(blockBits),
      blockSize_(uint32_t{1} << blockBits),
      blockCount_(static_cast<uint32_t>((uint64_t{1} << ticketBits) >> blockBits)) {}

uint32_t TicketBook::issue(uint64_t session, const LiveIn& liveIn) {
  Holding& holding = holdings_[session];
  for (;;) {
    if (holding.blocks.empty() || holding.used == blockSize_) claim(session, holding, liveIn);
    uint32_t ticket = first(holding.blocks.back()) + holding.used++;
    // An adopted ticket may lie in the session's own block.
    if (ticket != 0 && !liveIn(session, ticket, ticket)) return ticket;
  }
}

void TicketBook::claim(uint64_t session, Holding& holding, const LiveIn& liveIn) {
  for (uint32_t tries = 0; tries < blockCount_; ++tries) {
    uint32_t block = nextBlock_;
    nextBlock_ = (nextBlock_ + 1) % blockCount_;
    if (owners_.count(block) == 0) return take(session, holding, block);
  }
  // No block is free here, so each has an owner and at() finds it. The owner may be the asking
  // session itself.
  for (uint32_t tries = 0; tries < blockCount_; ++tries) {
    uint32_t block = nextBlock_;
    nextBlock_ = (nextBlock_ + 1) % blockCount_;
    uint64_t owner = owners_.at(block);
    // Adding blockSize_ - 1 keeps the sum in range: with the default sizes, block 65535 ends
    // exactly at UINT32_MAX.
    if (liveIn(owner, first(block), first(block) + (blockSize_ - 1))) continue;
    Holding& previous = holdings_.at(owner);
    bool current = previous.blocks.back() == block;
    previous.blocks.erase(std::find(previous.blocks.begin(), previous.blocks.end(), block));
    // Every block before the last one was given out whole.
    if (current) previous.used = blockSize_;
    return take(session, holding, block);
  }
  throw std::length_error("every ticket block holds live routes");
}

void TicketBook::take(uint64_t session, Holding& holding, uint32_t block) {
  owners_[block] = session;
  holding.blocks.push_back(block);
  holding.used = 0;
}

bool TicketBook::issued(uint64_t session, uint32_t ticket) const {
  auto holding = holdings_.find(session);
  if (holding == holdings_.end()) return false;
  if (holding->second.adopted.count(ticket)) return true;
  uint32_t block = ticket >> blockBits_;
  auto owner = owners_.find(block);
  if (ticket == 0 || owner == owners_.end() || owner->second != session) return false;
  // The session owns the block, so blocks is not empty. With blocks of four, ticket 14 is offset 2
  // of block 3: while that block is the last, it counts only once used exceeds 2.
  return block != holding->second.blocks.back() || ticket - first(block) < holding->second.used;
}

void TicketBook::adopt(uint64_t session, uint32_t ticket) {
  holdings_[session].adopted.insert(ticket);
}

void TicketBook::forget(uint64_t session) {
  auto holding = holdings_.find(session);
  if (holding == holdings_.end()) return;
  for (uint32_t block : holding->second.blocks) owners_.erase(block);
  holdings_.erase(holding);
}

}  // namespace simadaptor
}  // namespace zusarn
