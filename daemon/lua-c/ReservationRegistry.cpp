/*
 * Maps adaptor routes to the daemon-level routes they were reserved for, with a mutex held for the
 * whole of each table operation. Texts are copied in and out, so no caller keeps a reference into
 * the map after the lock is gone.
 */
#include "ReservationRegistry.h"

#include <tuple>

#include "status/exception.h"

namespace zusarn {

// Must agree with operator==: the map treats two keys as the same when neither is less.
bool RouteRef::operator<(const RouteRef& other) const {
  return std::tie(adaptorName, session, ticket) <
         std::tie(other.adaptorName, other.session, other.ticket);
}

bool RouteRef::operator==(const RouteRef& other) const {
  return adaptorName == other.adaptorName && session == other.session && ticket == other.ticket;
}

ReservationRegistry::ReservationRegistry() { zuerr::throwIfFailed(setUpStatus_); }

ReservationRegistry& ReservationRegistry::process() {
  // The language runs this initialiser once even when threads race here; the registry's own mutex
  // cannot guard its own construction.
  static ReservationRegistry registry;
  return registry;
}

bool ReservationRegistry::insert(const RouteRef& key, const ReservationTexts& texts) {
  zuorsa::MutexGuard lock(mutex_);
  return entries_.emplace(key, texts).second;
}

void ReservationRegistry::erase(const RouteRef& key) {
  zuorsa::MutexGuard lock(mutex_);
  entries_.erase(key);
}

bool ReservationRegistry::lookup(const RouteRef& key, ReservationTexts* texts) {
  zuorsa::MutexGuard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return false;
  *texts = found->second;
  return true;
}

size_t ReservationRegistry::size() {
  zuorsa::MutexGuard lock(mutex_);
  return entries_.size();
}

}  // namespace zusarn
