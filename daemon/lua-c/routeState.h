// A route's states and the order in which its segments' adaptors are called
// to move it between them. The operations themselves are members of
// RouteDatabase (routeDatabase.h) and run under the session's runner mutex.
//
//   calculated (100) <-> reserved (200) <-> programmed (300)
//   any state --teardown--> none (0), after which the route is removed.
//
// Reserve and program go first to last; everything that takes a route back
// goes last to first. A refused reservation unreserves the segments that were
// granted, in reverse; a refused programming unprograms the segments before
// the refused one, in reverse. Either happens for every exception, not only
// for an adaptor's refusal.
#pragma once

#include "routeDatabase.h"
