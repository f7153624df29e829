/*
 * Builds, serves and takes down the immediate server and the demotion worker, both held in one
 * SarnGlobals. init fills both fields, serveImmediate runs the server, and stop asks both to
 * finish while leaving the fields set, so it can be called again. joinDemotionWorker and teardown
 * then each join one part and clear its field, after which init accepts the struct again.
 */
#include "SarnGlobals.h"

#include "APIv1ConcurrentProcessor.h"
#include "DemotionContext.h"
#include "daemonProtocol.h"
#include "server.h"
#include "serviceNames.h"
#include "status/throwError.h"

namespace zusarn {

SarnGlobals g_sarnGlobals;

namespace {
constexpr zuerr::Unit kUnit{"SarnGlobals", ZU_COMPONENT};
constexpr int kNotZeroLine = 33;
constexpr const char* kNotZeroText = "SarnGlobals were not zero initialized";
}  // namespace

// substr(1) drops the first character, so "@abc" would become "abc"; an empty name throws
// std::out_of_range.
ImmediateServer::ImmediateServer(const std::string& name)
    : handler(makeAPIv1Handler(true)),
      socket(apache::thrift::server::makeAbstractServerSocket(name.substr(1))) {
  auto handlerFactory = std::make_shared<APIv1IfSingletonFactory>(handler);
  server = std::make_unique<apache::thrift::server::TConcurrentServer>(
      socket, 3, kMaxFrameSize, makeProcessorFactory(handlerFactory), makeDaemonProtocolFactory());
}

void SarnGlobals::init(SarnGlobals& globals) {
  if (globals.immediateServer != nullptr || globals.demotionWorker) {
    zuerr::throwError(zuerr::errors::kSoftwareFault, kUnit.at(kNotZeroLine),
                      zuerr::ErrorDetails().text("sarn_debug", kNotZeroText));
  }
  globals.demotionWorker = std::make_shared<DemotionWorker>();
  // Registered before the server is built, so the process-wide worker is in place before a handler
  // exists.
  setProcessDemotionWorker(globals.demotionWorker);
  serviceNameHook(getImmediateServiceName());
  globals.immediateServer = new ImmediateServer(getImmediateServiceName());
}

void SarnGlobals::serveImmediate(SarnGlobals& globals) {
  if (globals.immediateServer != nullptr) globals.immediateServer->server->serve();
}

void SarnGlobals::stop(SarnGlobals& globals) {
  if (globals.immediateServer != nullptr) globals.immediateServer->server->stop();
  if (globals.demotionWorker) globals.demotionWorker->stop();
}

void SarnGlobals::joinDemotionWorker(SarnGlobals& globals) {
  if (!globals.demotionWorker) return;
  // Joining a worker never asked to stop would wait for ever.
  globals.demotionWorker->stop();
  globals.demotionWorker->join();
  // The process-wide registration is withdrawn before this struct gives up its own reference.
  setProcessDemotionWorker(nullptr);
  globals.demotionWorker.reset();
}

void SarnGlobals::teardown(SarnGlobals& globals) {
  ImmediateServer* bundle = globals.immediateServer;
  if (bundle != nullptr) {
    bundle->server->stop();
    // The join must come before the session release, so that no serving thread still uses the
    // handler when its routes go.
    bundle->server->join();
  }
  serviceNameHook(getImmediateServiceName());
  if (bundle != nullptr) {
    try {
      bundle->handler->releaseSession();
    } catch (...) {
      // The handler's destructor releases what is left once more.
    }
    bundle->server.reset();
    bundle->socket.reset();
    bundle->handler.reset();
    delete bundle;
  }
  globals.immediateServer = nullptr;
}

}  // namespace zusarn
