/*
 * Serves the APIv1 calls of a Thrift connection by turning each incoming message into one call on
 * an APIv1If handler and one answer. process() builds a dispatch state on its own stack, reads the
 * message header and lets dispatchCall pick a static function from the name map. That function
 * names its argument and result types and passes a small lambda to serve(), which runs the common
 * sequence of read, call and write. The map is filled in the constructor and no lock is taken, so
 * overlapping calls share just the map and the handler, and the handler must cope with concurrent
 * use. The factory at the end ties one handler to each processor and returns it when the processor
 * dies.
 */
#include "APIv1ConcurrentProcessor.h"

#include <exception>
#include <utility>

#include <thrift/TProcessor.h>

namespace zusarn {

using apache::thrift::TConcurrentDispatchState;
using apache::thrift::TConcurrentServerContext;
using apache::thrift::TConnectionInfo;
using apache::thrift::protocol::TProtocol;

namespace {

const char kNoHandler[] = "APIv1 handler factory returned no handler";

// Which exceptions become the result's err field rather than an EXCEPTION.
enum class Declared { kThriftStatus, kNothing };

// One call: read the arguments, let the handler run outside the server's
// leadership, then answer. A ThriftStatus is the method's declared failure and
// travels in the result; any other std::exception becomes an EXCEPTION
// message; everything else leaves process() and costs the connection.
template <class Args, class Result, Declared declared, class Call>
void serve(TConcurrentDispatchState& state, void* handler, const char* name, Call call) {
  // The name is the same literal as the method's key in processMap_; keep the two equal when
  // adding a method.
  state.shortName = name;
  Args args;
  // Reading happens outside the try block below. Truncated or malformed arguments therefore throw
  // out of process() without an answer and without reaching the handler.
  args.read(state.iprot);
  // This has to follow the complete read and precede the handler. Moved below the call, it would
  // keep the reading phase open for as long as the handler runs.
  state.readEnd();

  Result result;
  // The void pointer must have started as an APIv1If*, as it does in dispatchCall. A pointer to a
  // derived handler converted straight to void* could give a wrong address here.
  APIv1If& iface = *static_cast<APIv1If*>(handler);
  try {
    // The choice must be made at compile time: the result type of a method that declares no
    // exception has no err member, so an ordinary if would not compile for it.
    if constexpr (declared == Declared::kThriftStatus) {
      // ThriftStatus is itself a std::exception, so this inner catch has to see it first.
      // Otherwise the outer one would turn a declared failure into an EXCEPTION message.
      try {
        call(iface, args, result);
      } catch (const ThriftStatus& err) {
        // The assignment copies the ThriftStatus part alone. State that a derived exception adds
        // is dropped and does not reach the client.
        result.err = err;
        // Without this flag the result would be written as if the call had succeeded with nothing
        // to return.
        result.__isset.err = true;
      }
    } else {
      call(iface, args, result);
    }
  } catch (const std::exception& error) {
    // The return that follows keeps the exchange to one answer; falling through would write a
    // normal reply after the EXCEPTION.
    state.writeException(error);
    return;
  }

  // Writing stays outside the try block so that a transport error here leaves process() instead of
  // starting a second message on a broken connection.
  state.writeReplyBegin();
  result.write(state.oprot);
  state.writeReplyEnd();
}

}  // namespace

// Fills the dispatch table once, before the processor can be shared between threads. Keys are
// matched exactly, so "ReserveRoute" does not find "reserveRoute". A new service method needs an
// entry here, a static function, its declaration in the header and a row in the tests' method
// table, whose size is checked as 23.
APIv1ConcurrentProcessor::APIv1ConcurrentProcessor(std::shared_ptr<APIv1If> iface)
    : iface_(std::move(iface)) {
  processMap_["version"] = &process_version;
  processMap_["calculateRoute"] = &process_calculateRoute;
  processMap_["reserveRoute"] = &process_reserveRoute;
  processMap_["programRoute"] = &process_programRoute;
  processMap_["unprogramRoute"] = &process_unprogramRoute;
  processMap_["unreserveRoute"] = &process_unreserveRoute;
  processMap_["destroyRoute"] = &process_destroyRoute;
  processMap_["destroyImmediateRoute"] = &process_destroyImmediateRoute;
  processMap_["destroyAllImmediateRoutes"] = &process_destroyAllImmediateRoutes;
  processMap_["destroyImmediateRoutesFromSource"] = &process_destroyImmediateRoutesFromSource;
  processMap_["destroyImmediateRoutesToDest"] = &process_destroyImmediateRoutesToDest;
  processMap_["getRouteInfo"] = &process_getRouteInfo;
  processMap_["getSystemChangeNumber"] = &process_getSystemChangeNumber;
  processMap_["hasTerminalInformationChanged"] = &process_hasTerminalInformationChanged;
  processMap_["getRoutableDevices"] = &process_getRoutableDevices;
  processMap_["getTerminalNamesAndAttributesForDevice"] =
      &process_getTerminalNamesAndAttributesForDevice;
  processMap_["resetTerminal"] = &process_resetTerminal;
  processMap_["calculateResetTerminal"] = &process_calculateResetTerminal;
  processMap_["initiateDeviceReset"] = &process_initiateDeviceReset;
  processMap_["completeDeviceReset"] = &process_completeDeviceReset;
  processMap_["isDebug"] = &process_isDebug;
  processMap_["validateTerminalURI"] = &process_validateTerminalURI;
  processMap_["areTerminalURIsEqual"] = &process_areTerminalURIsEqual;
}

// The state borrows raw protocol pointers, which stay valid because the shared pointers are
// parameters and live until the return. Keeping the state local gives overlapping calls on one
// processor separate read and write progress.
bool APIv1ConcurrentProcessor::process(std::shared_ptr<TProtocol> in,
                                       std::shared_ptr<TProtocol> out,
                                       TConcurrentServerContext* serverContext,
                                       void* connectionContext) {
  TConcurrentDispatchState state;
  state.iprot = in.get();
  state.oprot = out.get();
  state.serverContext = serverContext;
  state.connectionContext = connectionContext;
  // A message that is neither a call nor a oneway gives false and no answer. An unreadable header
  // throws instead of returning.
  if (!state.readMessageBegin()) {
    return false;
  }
  dispatchCall(state);
  return true;
}

// The lookup yields something callable even for an unknown name, which then answers with
// UNKNOWN_METHOD. The handler is passed as the APIv1If* that serve() casts back to.
void APIv1ConcurrentProcessor::dispatchCall(TConcurrentDispatchState& state) {
  state.findProcessFunction(processMap_)(state, iface_.get());
}

// For a method without a return value the lambda leaves the result untouched. On success the reply
// body is then just the struct's stop byte.
void APIv1ConcurrentProcessor::process_version(State& state, void* handler) {
  serve<APIv1_version_args, APIv1_version_result, Declared::kThriftStatus>(
      state, handler, "version",
      [](APIv1If& iface, APIv1_version_args& args, APIv1_version_result&) {
        iface.version(args.version_string);
      });
}

void APIv1ConcurrentProcessor::process_calculateRoute(State& state, void* handler) {
  serve<APIv1_calculateRoute_args, APIv1_calculateRoute_result, Declared::kThriftStatus>(
      state, handler, "calculateRoute",
      [](APIv1If& iface, APIv1_calculateRoute_args& args, APIv1_calculateRoute_result& result) {
        result.success = iface.calculateRoute(args.src_uri, args.dest_uri, args.attrs);
        // The flag is set after the handler returns. If calculateRoute throws, success stays unset
        // and the reply carries err alone.
        result.__isset.success = true;
      });
}

// A ticket that is missing or sent with the wrong wire type is not an error at this level: the
// handler is called with the default 0.
void APIv1ConcurrentProcessor::process_reserveRoute(State& state, void* handler) {
  serve<APIv1_reserveRoute_args, APIv1_reserveRoute_result, Declared::kThriftStatus>(
      state, handler, "reserveRoute",
      [](APIv1If& iface, APIv1_reserveRoute_args& args, APIv1_reserveRoute_result&) {
        iface.reserveRoute(args.ticket);
      });
}

// Fields the argument struct does not know are skipped while reading, so a newer client's extra
// field does not disturb the ticket.
void APIv1ConcurrentProcessor::process_programRoute(State& state, void* handler) {
  serve<APIv1_programRoute_args, APIv1_programRoute_result, Declared::kThriftStatus>(
      state, handler, "programRoute",
      [](APIv1If& iface, APIv1_programRoute_args& args, APIv1_programRoute_result&) {
        iface.programRoute(args.ticket);
      });
}

void APIv1ConcurrentProcessor::process_unprogramRoute(State& state, void* handler) {
  serve<APIv1_unprogramRoute_args, APIv1_unprogramRoute_result, Declared::kThriftStatus>(
      state, handler, "unprogramRoute",
      [](APIv1If& iface, APIv1_unprogramRoute_args& args, APIv1_unprogramRoute_result&) {
        iface.unprogramRoute(args.ticket);
      });
}

void APIv1ConcurrentProcessor::process_unreserveRoute(State& state, void* handler) {
  serve<APIv1_unreserveRoute_args, APIv1_unreserveRoute_result, Declared::kThriftStatus>(
      state, handler, "unreserveRoute",
      [](APIv1If& iface, APIv1_unreserveRoute_args& args, APIv1_unreserveRoute_result&) {
        iface.unreserveRoute(args.ticket);
      });
}

// Tickets are passed on without a range check, so a value such as -5 reaches the handler, which
// has to judge it.
void APIv1ConcurrentProcessor::process_destroyRoute(State& state, void* handler) {
  serve<APIv1_destroyRoute_args, APIv1_destroyRoute_result, Declared::kThriftStatus>(
      state, handler, "destroyRoute",
      [](APIv1If& iface, APIv1_destroyRoute_args& args, APIv1_destroyRoute_result&) {
        iface.destroyRoute(args.ticket);
      });
}

// The source goes first and the destination second. A URI the client leaves out arrives as an
// empty string rather than being refused here.
void APIv1ConcurrentProcessor::process_destroyImmediateRoute(State& state, void* handler) {
  serve<APIv1_destroyImmediateRoute_args, APIv1_destroyImmediateRoute_result,
        Declared::kThriftStatus>(state, handler, "destroyImmediateRoute",
                                 [](APIv1If& iface, APIv1_destroyImmediateRoute_args& args,
                                    APIv1_destroyImmediateRoute_result&) {
                                   iface.destroyImmediateRoute(args.src_uri, args.dest_uri);
                                 });
}

// The argument struct has no fields to use, yet serve() still reads it, which consumes the message
// and skips whatever a client may have put there.
void APIv1ConcurrentProcessor::process_destroyAllImmediateRoutes(State& state, void* handler) {
  serve<APIv1_destroyAllImmediateRoutes_args, APIv1_destroyAllImmediateRoutes_result,
        Declared::kThriftStatus>(
      state, handler, "destroyAllImmediateRoutes",
      [](APIv1If& iface, APIv1_destroyAllImmediateRoutes_args&,
         APIv1_destroyAllImmediateRoutes_result&) { iface.destroyAllImmediateRoutes(); });
}

void APIv1ConcurrentProcessor::process_destroyImmediateRoutesFromSource(State& state,
                                                                        void* handler) {
  serve<APIv1_destroyImmediateRoutesFromSource_args, APIv1_destroyImmediateRoutesFromSource_result,
        Declared::kThriftStatus>(
      state, handler, "destroyImmediateRoutesFromSource",
      [](APIv1If& iface, APIv1_destroyImmediateRoutesFromSource_args& args,
         APIv1_destroyImmediateRoutesFromSource_result&) {
        iface.destroyImmediateRoutesFromSource(args.src_uri);
      });
}

// The mirror image of the source variant: it hands over dest_uri, and the two argument structs are
// separate types, so a mix-up of the fields would not compile.
void APIv1ConcurrentProcessor::process_destroyImmediateRoutesToDest(State& state, void* handler) {
  serve<APIv1_destroyImmediateRoutesToDest_args, APIv1_destroyImmediateRoutesToDest_result,
        Declared::kThriftStatus>(state, handler, "destroyImmediateRoutesToDest",
                                 [](APIv1If& iface, APIv1_destroyImmediateRoutesToDest_args& args,
                                    APIv1_destroyImmediateRoutesToDest_result&) {
                                   iface.destroyImmediateRoutesToDest(args.dest_uri);
                                 });
}

void APIv1ConcurrentProcessor::process_getRouteInfo(State& state, void* handler) {
  serve<APIv1_getRouteInfo_args, APIv1_getRouteInfo_result, Declared::kThriftStatus>(
      state, handler, "getRouteInfo",
      [](APIv1If& iface, APIv1_getRouteInfo_args& args, APIv1_getRouteInfo_result& result) {
        // Thrift returns containers through a leading reference parameter, so the list is built in
        // place in the result. A handler that throws halfway leaves a partial list there, and only
        // the unset flag on the next line keeps it out of the reply.
        iface.getRouteInfo(result.success, args.ticket);
        result.__isset.success = true;
      });
}

void APIv1ConcurrentProcessor::process_getSystemChangeNumber(State& state, void* handler) {
  serve<APIv1_getSystemChangeNumber_args, APIv1_getSystemChangeNumber_result,
        Declared::kThriftStatus>(state, handler, "getSystemChangeNumber",
                                 [](APIv1If& iface, APIv1_getSystemChangeNumber_args&,
                                    APIv1_getSystemChangeNumber_result& result) {
                                   // Scalars come back by value, unlike the lists and strings that
                                   // are filled through a reference.
                                   result.success = iface.getSystemChangeNumber();
                                   result.__isset.success = true;
                                 });
}

void APIv1ConcurrentProcessor::process_hasTerminalInformationChanged(State& state, void* handler) {
  serve<APIv1_hasTerminalInformationChanged_args, APIv1_hasTerminalInformationChanged_result,
        Declared::kThriftStatus>(state, handler, "hasTerminalInformationChanged",
                                 [](APIv1If& iface, APIv1_hasTerminalInformationChanged_args& args,
                                    APIv1_hasTerminalInformationChanged_result& result) {
                                   result.success =
                                       iface.hasTerminalInformationChanged(args.change_number);
                                   // The flag is needed for a false answer too; without it the
                                   // client could not tell "not changed" from a missing result.
                                   result.__isset.success = true;
                                 });
}

void APIv1ConcurrentProcessor::process_getRoutableDevices(State& state, void* handler) {
  serve<APIv1_getRoutableDevices_args, APIv1_getRoutableDevices_result, Declared::kThriftStatus>(
      state, handler, "getRoutableDevices",
      [](APIv1If& iface, APIv1_getRoutableDevices_args&, APIv1_getRoutableDevices_result& result) {
        // The order of names is whatever the handler produced; nothing is sorted or filtered on
        // the way to the reply.
        iface.getRoutableDevices(result.success);
        result.__isset.success = true;
      });
}

// The attribute names travel as a list. If the client sends that field with another wire type it
// is skipped, and the handler sees an empty list together with the device name.
void APIv1ConcurrentProcessor::process_getTerminalNamesAndAttributesForDevice(State& state,
                                                                              void* handler) {
  serve<APIv1_getTerminalNamesAndAttributesForDevice_args,
        APIv1_getTerminalNamesAndAttributesForDevice_result, Declared::kThriftStatus>(
      state, handler, "getTerminalNamesAndAttributesForDevice",
      [](APIv1If& iface, APIv1_getTerminalNamesAndAttributesForDevice_args& args,
         APIv1_getTerminalNamesAndAttributesForDevice_result& result) {
        iface.getTerminalNamesAndAttributesForDevice(result.success, args.dev_name,
                                                     args.attribute_names);
        result.__isset.success = true;
      });
}

// type_of_reset is free text here. An unknown kind of reset has to be rejected by the handler, by
// throwing a ThriftStatus that ends up in err.
void APIv1ConcurrentProcessor::process_resetTerminal(State& state, void* handler) {
  serve<APIv1_resetTerminal_args, APIv1_resetTerminal_result, Declared::kThriftStatus>(
      state, handler, "resetTerminal",
      [](APIv1If& iface, APIv1_resetTerminal_args& args, APIv1_resetTerminal_result&) {
        iface.resetTerminal(args.terminal_uri, args.type_of_reset);
      });
}

void APIv1ConcurrentProcessor::process_calculateResetTerminal(State& state, void* handler) {
  serve<APIv1_calculateResetTerminal_args, APIv1_calculateResetTerminal_result,
        Declared::kThriftStatus>(state, handler, "calculateResetTerminal",
                                 [](APIv1If& iface, APIv1_calculateResetTerminal_args& args,
                                    APIv1_calculateResetTerminal_result& result) {
                                   // Takes the same two arguments as resetTerminal but returns a
                                   // number, so success has to be marked as set.
                                   result.success = iface.calculateResetTerminal(
                                       args.terminal_uri, args.type_of_reset);
                                   result.__isset.success = true;
                                 });
}

void APIv1ConcurrentProcessor::process_initiateDeviceReset(State& state, void* handler) {
  serve<APIv1_initiateDeviceReset_args, APIv1_initiateDeviceReset_result, Declared::kThriftStatus>(
      state, handler, "initiateDeviceReset",
      [](APIv1If& iface, APIv1_initiateDeviceReset_args& args, APIv1_initiateDeviceReset_result&) {
        iface.initiateDeviceReset(args.dev_name);
      });
}

// Nothing in this class links this call to an earlier initiateDeviceReset; keeping the two in
// order is left to the handler and its clients.
void APIv1ConcurrentProcessor::process_completeDeviceReset(State& state, void* handler) {
  serve<APIv1_completeDeviceReset_args, APIv1_completeDeviceReset_result, Declared::kThriftStatus>(
      state, handler, "completeDeviceReset",
      [](APIv1If& iface, APIv1_completeDeviceReset_args& args, APIv1_completeDeviceReset_result&) {
        iface.completeDeviceReset(args.dev_name);
      });
}

void APIv1ConcurrentProcessor::process_isDebug(State& state, void* handler) {
  // isDebug declares no exception: a ThriftStatus is answered like any other error.
  serve<APIv1_isDebug_args, APIv1_isDebug_result, Declared::kNothing>(
      state, handler, "isDebug",
      [](APIv1If& iface, APIv1_isDebug_args&, APIv1_isDebug_result& result) {
        result.success = iface.isDebug();
        result.__isset.success = true;
      });
}

void APIv1ConcurrentProcessor::process_validateTerminalURI(State& state, void* handler) {
  serve<APIv1_validateTerminalURI_args, APIv1_validateTerminalURI_result, Declared::kThriftStatus>(
      state, handler, "validateTerminalURI",
      [](APIv1If& iface, APIv1_validateTerminalURI_args& args,
         APIv1_validateTerminalURI_result& result) {
        // A false result is a normal reply. A ThriftStatus thrown by the handler takes the other
        // route and arrives as err with success unset.
        result.success = iface.validateTerminalURI(args.uri);
        result.__isset.success = true;
      });
}

void APIv1ConcurrentProcessor::process_areTerminalURIsEqual(State& state, void* handler) {
  serve<APIv1_areTerminalURIsEqual_args, APIv1_areTerminalURIsEqual_result,
        Declared::kThriftStatus>(state, handler, "areTerminalURIsEqual",
                                 [](APIv1If& iface, APIv1_areTerminalURIsEqual_args& args,
                                    APIv1_areTerminalURIsEqual_result& result) {
                                   result.success =
                                       iface.areTerminalURIsEqual(args.uri1, args.uri2);
                                   result.__isset.success = true;
                                 });
}

APIv1ConcurrentProcessorFactory::APIv1ConcurrentProcessorFactory(
    std::shared_ptr<APIv1IfFactory> handlerFactory)
    : handlerFactory_(std::move(handlerFactory)) {}

// The deleter holds its own reference to the handler factory, so that factory outlives the
// processors made from it even when this object is gone. The handler is released when the last
// reference to the processor is dropped.
std::shared_ptr<apache::thrift::TConcurrentProcessor> APIv1ConcurrentProcessorFactory::getProcessor(
    const TConnectionInfo& connInfo) {
  // A failure to build the shared pointer runs the deleter, so the handler
  // still goes back to its factory.
  std::shared_ptr<APIv1If> handler(handlerFactory_->getHandler(connInfo),
                                   apache::thrift::ReleaseHandler<APIv1IfFactory>(handlerFactory_));
  // A null pointer from the handler factory is caught here, before a processor exists that would
  // dereference it on its first call. The null is not passed to releaseHandler.
  if (!handler) {
    throw apache::thrift::TException(kNoHandler);
  }
  // Moving the pointer leaves the processor as the only owner, so the handler's life ends with the
  // processor and not with this function.
  return std::make_shared<APIv1ConcurrentProcessor>(std::move(handler));
}

}  // namespace zusarn
