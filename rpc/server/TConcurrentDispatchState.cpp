/*
 * Carries one message through its protocol steps and reports them to the server context. A call
 * goes from readMessageBegin through the reading of its arguments to readEnd, then through one
 * write bracket if it is answered. The field phase records which bracket is open and moves only
 * after the context's own call has returned, so the destructor can tell what an exception left
 * behind. Replies, handler errors and unknown methods all share beginWrite and finishWrite.
 */
#include "server/TConcurrentDispatchState.h"

#include <thrift/TApplicationException.h>
#include <thrift/TOutput.h>
#include <thrift/transport/TTransport.h>

namespace apache {
namespace thrift {

namespace {

const char kInvalidMessageType[] = "received invalid message type %d from client";
const char kInvalidMethodName[] = "Invalid method name: '";

}  // namespace

TConcurrentDispatchState::~TConcurrentDispatchState() {
  // With no bracket open there is nothing to close, as after a ONEWAY call that ended at readEnd.
  if (serverContext == nullptr || phase == kPhaseIdle) {
    return;
  }
  // Runs while an exception unwinds: a second one must not end the process.
  try {
    serverContext->abandon();
    if (phase == kPhaseReading) {
      serverContext->endRead();
    } else if (phase == kPhaseWriting) {
      serverContext->endWrite();
    }
  } catch (...) {
  }
}

bool TConcurrentDispatchState::readMessageBegin() {
  serverContext->beginRead();
  phase = kPhaseReading;
  protocol::TMessageType type = protocol::T_EXCEPTION;
  iprot->readMessageBegin(fname, type, seqid);
  mtype = type;
  if (mtype == protocol::T_CALL || mtype == protocol::T_ONEWAY) {
    return true;
  }
  GlobalOutput.printf(kInvalidMessageType, mtype);
  return false;
}

void TConcurrentDispatchState::readEnd() {
  iprot->readMessageEnd();
  iprot->getTransport()->readEnd();
  serverContext->endRead();
  phase = kPhaseIdle;
}

void TConcurrentDispatchState::beginWrite() {
  serverContext->beginWrite();
  phase = kPhaseWriting;
}

void TConcurrentDispatchState::finishWrite() {
  // The answer is ended and flushed before endWrite closes its bracket. If the flush throws, phase
  // is still kPhaseWriting and the destructor abandons the request.
  oprot->writeMessageEnd();
  oprot->getTransport()->writeEnd();
  oprot->getTransport()->flush();
  serverContext->endWrite();
  phase = kPhaseIdle;
}

void TConcurrentDispatchState::writeReplyBegin() {
  beginWrite();
  oprot->writeMessageBegin(shortName != nullptr ? shortName : fname, protocol::T_REPLY, seqid);
}

void TConcurrentDispatchState::writeReplyEnd() { finishWrite(); }

void TConcurrentDispatchState::writeApplicationException(const std::string& name, int32_t type,
                                                         const std::string& message) {
  TApplicationException error(static_cast<TApplicationException::TApplicationExceptionType>(type),
                              message);
  beginWrite();
  oprot->writeMessageBegin(name, protocol::T_EXCEPTION, seqid);
  error.write(oprot);
  finishWrite();
}

void TConcurrentDispatchState::writeException(const std::exception& error) {
  writeApplicationException(shortName != nullptr ? shortName : fname,
                            TApplicationException::UNKNOWN, error.what());
}

TConcurrentProcessFunction TConcurrentDispatchState::findProcessFunction(
    const TConcurrentProcessMap& processMap) const {
  auto found = processMap.find(fname);
  // A name missing from the map yields unknownMethod rather than null, so the caller needs no
  // separate branch.
  return found != processMap.end() ? found->second : &TConcurrentDispatchState::unknownMethod;
}

void TConcurrentDispatchState::unknownMethod(TConcurrentDispatchState& state, void* /*handler*/) {
  // The arguments are skipped first because the message must be consumed before its reading ends;
  // the error is written only after endRead.
  state.iprot->skip(protocol::T_STRUCT);
  state.iprot->readMessageEnd();
  state.iprot->getTransport()->readEnd();
  state.serverContext->endRead();
  state.phase = kPhaseIdle;
  state.writeApplicationException(state.fname, TApplicationException::UNKNOWN_METHOD,
                                  kInvalidMethodName + state.fname + "'");
}

}  // namespace thrift
}  // namespace apache
