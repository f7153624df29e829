// The one conversion from an exception back into a status, used wherever
// exceptions meet a plain-function boundary: the daemon's start-up and run
// functions, the request handler, the client library's API functions. Every
// such boundary calls it, so no exception crosses a C boundary unconverted
// and every boundary reports the same way.
//
// Order of the catches, each under the severity rule (a status that already
// holds an error keeps it, and nothing of the exception is written):
//   zusarn::ThriftStatus      its code; when set, its description becomes the payload
//   TApplicationException,    -52024 (or the boundary's own communications
//   TTransportException,        fault) with "error_constant", the location and
//   TProtocolException          "Thrift::<class>" holding what()
//   zuerr::ExceptionBase      its status is merged (the payload moves)
//   std::bad_alloc            -52000 with the location only
//   std::exception            -52003 with "error_constant", the location and
//                               "std_exception_what"
// Anything else propagates: the RPC processor relies on a non-std exception
// dropping the connection.
//
// Usage, inside a handler that caught everything:
//   try { ... } catch (...) { zuerr::applyCatchLadder(status, ZUERR_SOURCE_LOCATION("api")); }
// or
//   zuerr::runWithCatchLadder(status, ZUERR_SOURCE_LOCATION("api"), [&] { ... });
#pragma once

#include <cstdint>
#include <utility>

#include "status/errorTable.h"
#include "status/status.h"

namespace zuerr {

// The code and "error_constant" that the RPC-library rows write.
using CommunicationsFault = ErrorCode;

inline constexpr CommunicationsFault kCommunicationsFault = errors::kCommunicationsFault;

// Must be called while an exception is being handled (inside a catch block).
// Rethrows whatever the ladder does not catch.
void applyCatchLadder(Status* status, const SourceLocation& where,
                      const CommunicationsFault& rpcFault = kCommunicationsFault);

template <class F>
void runWithCatchLadder(Status* status, const SourceLocation& where, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    applyCatchLadder(status, where);
  }
}

template <class F>
void runWithCatchLadder(Status* status, const SourceLocation& where,
                        const CommunicationsFault& rpcFault, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    applyCatchLadder(status, where, rpcFault);
  }
}

}  // namespace zuerr
