/*
 * Writes the exception now being handled into a status. The ladder rethrows it inside its own try
 * block, so the order of the catch clauses picks the code and payload, and a second function wraps
 * the ladder for callers that must not let anything through.
 */
#include "status/catchLadder.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>
#include <new>
#include <stdexcept>

#include "APIv1_types.h"
#include "status/exception.h"
#include "status/throwError.h"

namespace zuerr {

namespace {

constexpr char kMemberApplicationException[] = "Thrift::TApplicationException";
constexpr char kMemberTransportException[] = "Thrift::TTransportException";
constexpr char kMemberProtocolException[] = "Thrift::TProtocolException";
constexpr char kMemberStdExceptionWhat[] = "std_exception_what";

// The boundary's fault supplies the code, and the member name tells which RPC exception class the
// text came from.
void setRpcFault(Status* status, const SourceLocation& where, const CommunicationsFault& fault,
                 const char* member, const std::exception& error) {
  setError(status, fault, where, ErrorDetails().text(member, error.what()));
}

}  // namespace

void applyCatchLadder(Status* status, const SourceLocation& where,
                      const CommunicationsFault& rpcFault) {
  // Outside a handler there is no current exception; returning early leaves the status alone, and
  // rethrowing a null pointer would be undefined.
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (const zusarn::ThriftStatus& error) {
    // An empty description carries no payload; stored as it stands it would
    // be a text that no later member can be appended to.
    if (zuerr_setCode(status, error.code)) {
      // Runs only if the code was accepted, so an older error never ends up with this exception's
      // description.
      zuerr_setJson(status, error.description.empty() ? nullptr : error.description.c_str());
    }
  } catch (const apache::thrift::TApplicationException& error) {
    setRpcFault(status, where, rpcFault, kMemberApplicationException, error);
  } catch (const apache::thrift::transport::TTransportException& error) {
    setRpcFault(status, where, rpcFault, kMemberTransportException, error);
  } catch (const apache::thrift::protocol::TProtocolException& error) {
    setRpcFault(status, where, rpcFault, kMemberProtocolException, error);
  } catch (const ExceptionBase& error) {
    zuerr_mergeStatus(status, error.status(), nullptr);
  } catch (const std::bad_alloc&) {
    // Must stand before std::exception, its base class, which would otherwise catch it first.
    setError(status, errors::kOutOfMemory, where);
  } catch (const std::exception& error) {
    setError(status, errors::kSoftwareFault, where,
             ErrorDetails().text(kMemberStdExceptionWhat, error.what()));
  }
}

void applyCatchLadderToAll(Status* status, const SourceLocation& where,
                           const SourceLocation& otherWhere, const ErrorDetails& otherDetails,
                           const CommunicationsFault& rpcFault) noexcept {
  try {
    applyCatchLadder(status, where, rpcFault);
  } catch (...) {
    // Reached by a type the ladder has no clause for, such as a thrown int, and by an exception
    // raised inside one of its handlers.
    setError(status, errors::kSoftwareFault, otherWhere, otherDetails);
  }
}

}  // namespace zuerr
