// The payload of a refused reservation, written by the daemon's own route
// model: the route's ends, and for every route in the way its owner and ends,
// with the refusing adaptor's payload nested.
#pragma once

#include <cstdint>
#include <string>

namespace zuxlator_test {

struct RefusedReservation {
  int32_t code;
  std::string payload;
};

// holders routes in the way, owned by "Task0", "Task1", ...; the refusal is
// split over two adaptor segments when there are at least two.
RefusedReservation refusedReservation(int holders);

}  // namespace zuxlator_test
