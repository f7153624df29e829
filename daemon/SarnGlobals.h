// The process-global state beside the main server: the immediate server and
// the demotion worker. Created by serverInit, torn down by serverTeardown.
#pragma once

#include <memory>
#include <string>

#include "APIv1Handler.h"
#include "server/TConcurrentServer.h"

namespace zusarn {

class DemotionWorker;

// The immediate socket's server: every connection shares one handler, so all
// immediate clients form one session whose routes outlive their connections.
struct ImmediateServer {
  // Nothing listens yet; throws when a part cannot be built.
  explicit ImmediateServer(const std::string& name);
  ImmediateServer(const ImmediateServer&) = delete;
  ImmediateServer& operator=(const ImmediateServer&) = delete;

  std::shared_ptr<APIv1Handler> handler;
  std::shared_ptr<apache::thrift::transport::TServerSocket> socket;
  std::unique_ptr<apache::thrift::server::TConcurrentServer> server;
};

struct SarnGlobals {
  ImmediateServer* immediateServer = nullptr;
  std::shared_ptr<DemotionWorker> demotionWorker;

  // Starts the demotion worker and builds the immediate server; nothing is served.
  static void init(SarnGlobals& globals);
  static void serveImmediate(SarnGlobals& globals);
  // Idempotent; runs on the signal thread or in teardown.
  static void stop(SarnGlobals& globals);
  // Joins and destroys a stopped worker; a worker not yet stopped is stopped first.
  static void joinDemotionWorker(SarnGlobals& globals);
  // Joins and destroys the immediate server, releasing the immediate routes.
  static void teardown(SarnGlobals& globals);
};

extern SarnGlobals g_sarnGlobals;

}  // namespace zusarn
