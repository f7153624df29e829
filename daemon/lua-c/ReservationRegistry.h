// Which daemon-level route every reserved adaptor route belongs to, so that a
// refused reservation can name the routes in the way. One table for the whole
// process. Lock order: daemon/lockOrder.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "quarks/synchronization.h"

namespace zusarn {

// One route inside one routing adaptor.
struct RouteRef {
  std::string adaptorName;
  uint64_t session = 0;
  uint32_t ticket = 0;

  bool operator<(const RouteRef& other) const;
  bool operator==(const RouteRef& other) const;
};

// The daemon-level route an adaptor reservation was made for.
struct ReservationTexts {
  std::string sourceDevice;
  std::string sourceTerminal;
  std::string destinationDevice;
  std::string destinationTerminal;
  std::string ownerName;
};

class ReservationRegistry {
 public:
  // Throws zuerr::Exception (-52003) when the mutex cannot be set up.
  ReservationRegistry();
  ReservationRegistry(const ReservationRegistry&) = delete;
  ReservationRegistry& operator=(const ReservationRegistry&) = delete;

  // The process's table, made on first use: a failed set-up throws to the
  // operation that needed it and is tried again by the next one.
  static ReservationRegistry& process();

  // Adds the entry when the key is absent and says whether it did; a present
  // key keeps its texts.
  bool insert(const RouteRef& key, const ReservationTexts& texts);
  void erase(const RouteRef& key);
  // The stored texts when present; *texts is left untouched otherwise.
  bool lookup(const RouteRef& key, ReservationTexts* texts);
  size_t size();

 private:
  // Declared before the mutex, which reports its set-up into it.
  nZUORSAS100::tStatus setUpStatus_ = nZUORSAS100::makePlatformStatus();
  zuorsa::Mutex mutex_{&setUpStatus_};
  std::map<RouteRef, ReservationTexts> entries_;
};

}  // namespace zusarn
