#pragma once

// The APIv1 processor of the daemon's concurrent server, and the factory that
// gives every accepted connection its own processor over the handler that the
// server's handler factory hands out for it.

#include <memory>

#include "APIv1.h"
#include "server/TConcurrentDispatchState.h"
#include "server/TConcurrentProcessor.h"

namespace zusarn {

class APIv1ConcurrentProcessor : public apache::thrift::TConcurrentProcessor {
 public:
  explicit APIv1ConcurrentProcessor(std::shared_ptr<APIv1If> iface);
  ~APIv1ConcurrentProcessor() override = default;

  bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
               std::shared_ptr<apache::thrift::protocol::TProtocol> out,
               apache::thrift::TConcurrentServerContext* serverContext,
               void* connectionContext) override;

 protected:
  virtual void dispatchCall(apache::thrift::TConcurrentDispatchState& state);

 private:
  typedef apache::thrift::TConcurrentDispatchState State;

  static void process_version(State& state, void* handler);
  static void process_calculateRoute(State& state, void* handler);
  static void process_reserveRoute(State& state, void* handler);
  static void process_programRoute(State& state, void* handler);
  static void process_unprogramRoute(State& state, void* handler);
  static void process_unreserveRoute(State& state, void* handler);
  static void process_destroyRoute(State& state, void* handler);
  static void process_destroyImmediateRoute(State& state, void* handler);
  static void process_destroyAllImmediateRoutes(State& state, void* handler);
  static void process_destroyImmediateRoutesFromSource(State& state, void* handler);
  static void process_destroyImmediateRoutesToDest(State& state, void* handler);
  static void process_getRouteInfo(State& state, void* handler);
  static void process_getSystemChangeNumber(State& state, void* handler);
  static void process_hasTerminalInformationChanged(State& state, void* handler);
  static void process_getRoutableDevices(State& state, void* handler);
  static void process_getTerminalNamesAndAttributesForDevice(State& state, void* handler);
  static void process_resetTerminal(State& state, void* handler);
  static void process_calculateResetTerminal(State& state, void* handler);
  static void process_initiateDeviceReset(State& state, void* handler);
  static void process_completeDeviceReset(State& state, void* handler);
  static void process_isDebug(State& state, void* handler);
  static void process_validateTerminalURI(State& state, void* handler);
  static void process_areTerminalURIsEqual(State& state, void* handler);

  // Destroyed in reverse order: the handler goes first.
  apache::thrift::TConcurrentProcessMap processMap_;
  std::shared_ptr<APIv1If> iface_;
};

class APIv1ConcurrentProcessorFactory : public apache::thrift::TConcurrentProcessorFactory {
 public:
  explicit APIv1ConcurrentProcessorFactory(std::shared_ptr<APIv1IfFactory> handlerFactory);
  ~APIv1ConcurrentProcessorFactory() override = default;

  // The processor owns the connection's handler; the handler goes back to the
  // handler factory (releaseHandler, exactly once) when the processor goes.
  std::shared_ptr<apache::thrift::TConcurrentProcessor> getProcessor(
      const apache::thrift::TConnectionInfo& connInfo) override;

 private:
  std::shared_ptr<APIv1IfFactory> handlerFactory_;
};

}  // namespace zusarn
