#include "SarnGlobals.h"

namespace zusarn {

SarnGlobals g_sarnGlobals;

// The immediate server and the demotion worker are not wired in yet; each
// operation keeps its place in the daemon's phases.
void SarnGlobals::init(SarnGlobals&) {}

void SarnGlobals::serveImmediate(SarnGlobals&) {}

void SarnGlobals::stop(SarnGlobals&) {}

void SarnGlobals::joinDemotionWorker(SarnGlobals&) {}

void SarnGlobals::teardown(SarnGlobals&) {}

}  // namespace zusarn
