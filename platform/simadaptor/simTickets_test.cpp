// Tickets stay unique and their owners known, however long the library runs:
// shown with blocks of four tickets and sixteen blocks, so that the ring of
// blocks comes round within a test.
#include "simTickets.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using zusarn::simadaptor::TicketBook;

// Routes still alive, per session.
struct Live {
  std::map<uint64_t, std::set<uint32_t>> routes;
  TicketBook::LiveIn in() {
    return [this](uint64_t session, uint32_t first, uint32_t last) {
      auto& tickets = routes[session];
      auto it = tickets.lower_bound(first);
      return it != tickets.end() && *it <= last;
    };
  }
};

TEST(SimTickets, EachSessionDrawsFromBlocksOfItsOwn) {
  TicketBook book(2, 6);
  Live live;
  std::set<uint32_t> seen;
  // Interleaved sessions never share a ticket, and 0 is never given out.
  for (int i = 0; i < 6; ++i) {
    for (uint64_t session : {1u, 2u}) {
      uint32_t ticket = book.issue(session, live.in());
      EXPECT_NE(ticket, 0u);
      EXPECT_TRUE(seen.insert(ticket).second) << ticket;
      EXPECT_TRUE(book.issued(session, ticket));
      EXPECT_FALSE(book.issued(3 - session, ticket));
    }
  }
  // 1 to 3 and 8 to 10 for the first, 4 to 7 and 12 to 13 for the second.
  EXPECT_EQ(seen, (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13}));
  EXPECT_TRUE(book.issued(2, 13));
  // A ticket of a session's current block that it has not drawn yet.
  EXPECT_FALSE(book.issued(2, 14));
  EXPECT_FALSE(book.issued(1, 11));
  EXPECT_FALSE(book.issued(1, 0));
  EXPECT_FALSE(book.issued(9, 1));
}

TEST(SimTickets, BlocksComeRoundOnlyWithoutLiveRoutes) {
  TicketBook book(2, 6);
  Live live;
  // Session 1 keeps one route alive in its first block, then draws on.
  uint32_t kept = book.issue(1, live.in());
  live.routes[1].insert(kept);
  std::set<uint32_t> drawn;
  for (int i = 0; i < 200; ++i) {
    uint32_t ticket = book.issue(1, live.in());
    ASSERT_NE(ticket, kept) << i;
    drawn.insert(ticket);
  }
  // Every ticket below 64 but 0 and the kept one came round.
  EXPECT_EQ(drawn.size(), 62u);
  EXPECT_TRUE(book.issued(1, kept));

  // An ended session's blocks are free for the next.
  book.forget(1);
  EXPECT_FALSE(book.issued(1, kept));
  live.routes.clear();
  uint32_t next = book.issue(2, live.in());
  EXPECT_TRUE(book.issued(2, next));
}

TEST(SimTickets, AdoptedTicketsAreKnownAndNotDrawnAgainWhileLive) {
  TicketBook book(2, 6);
  Live live;
  book.adopt(1, 2);
  live.routes[1].insert(2);
  EXPECT_TRUE(book.issued(1, 2));
  EXPECT_FALSE(book.issued(2, 2));
  EXPECT_EQ(book.issue(1, live.in()), 1u);
  EXPECT_EQ(book.issue(1, live.in()), 3u);
  // Once its route is gone, it is known still.
  live.routes[1].clear();
  EXPECT_TRUE(book.issued(1, 2));
}

TEST(SimTickets, EveryBlockLiveIsRefused) {
  TicketBook book(2, 4);
  Live live;
  for (int i = 0; i < 15; ++i) live.routes[1].insert(book.issue(1, live.in()));
  EXPECT_THROW(book.issue(1, live.in()), std::length_error);
}

}  // namespace
