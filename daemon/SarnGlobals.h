// The process-global state beside the main server: the immediate server and
// the demotion worker. Created by serverInit, torn down by serverTeardown.
#pragma once

namespace zusarn {

struct SarnGlobals {
  // Starts the demotion worker and builds the immediate server; nothing is served.
  static void init(SarnGlobals& globals);
  static void serveImmediate(SarnGlobals& globals);
  // Idempotent; runs on the signal thread or in teardown.
  static void stop(SarnGlobals& globals);
  static void joinDemotionWorker(SarnGlobals& globals);
  // Joins and destroys the immediate server, releasing the immediate routes.
  static void teardown(SarnGlobals& globals);
};

extern SarnGlobals g_sarnGlobals;

}  // namespace zusarn
