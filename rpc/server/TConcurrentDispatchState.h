#pragma once

// The record of one message as a concurrent processor serves it. It lives on
// the stack of process() and reports every phase of the message to the
// server context, so that the server knows when it may hand its poll
// leadership on (endRead) and when an answer is being written. Whatever phase
// an exception leaves open, the destructor closes towards the server with
// abandon followed by the matching end.

#include <cstdint>
#include <exception>
#include <map>
#include <string>

#include <thrift/protocol/TProtocol.h>

#include "server/TConcurrentProcessor.h"

namespace apache {
namespace thrift {

class TConcurrentDispatchState;

// Entry of a processor's method table; handler is the processor's handler object.
typedef void (*TConcurrentProcessFunction)(TConcurrentDispatchState& state, void* handler);
typedef std::map<std::string, TConcurrentProcessFunction> TConcurrentProcessMap;

class TConcurrentDispatchState {
 public:
  static constexpr int32_t kPhaseIdle = 100;
  static constexpr int32_t kPhaseReading = 101;
  static constexpr int32_t kPhaseWriting = 102;

  TConcurrentDispatchState() = default;
  TConcurrentDispatchState(const TConcurrentDispatchState&) = delete;
  TConcurrentDispatchState& operator=(const TConcurrentDispatchState&) = delete;
  ~TConcurrentDispatchState();

  // Reads the message header; true for CALL and ONEWAY. On false the reading
  // phase stays open, so that the destructor abandons the message.
  bool readMessageBegin();
  // Ends the reading of a call once its arguments are read. Nothing may touch
  // iprot afterwards: the server may already read the connection's next frame.
  void readEnd();
  // Bracket a REPLY; the caller writes the result structure in between.
  void writeReplyBegin();
  void writeReplyEnd();
  // Answers with an EXCEPTION of type UNKNOWN carrying the error's text.
  void writeException(const std::exception& error);

  TConcurrentProcessFunction findProcessFunction(const TConcurrentProcessMap& processMap) const;

  // Process function for a name that is not registered: skips the arguments
  // and answers UNKNOWN_METHOD under the received name. Does not use handler.
  static void unknownMethod(TConcurrentDispatchState& state, void* handler);

  int32_t seqid = 0;
  std::string fname;
  int32_t mtype = protocol::T_EXCEPTION;
  int32_t phase = kPhaseIdle;
  protocol::TProtocol* iprot = nullptr;
  protocol::TProtocol* oprot = nullptr;
  TConcurrentServerContext* serverContext = nullptr;
  void* connectionContext = nullptr;
  // Static text set by the method's process function; the name of its answers.
  const char* shortName = nullptr;

 private:
  void beginWrite();
  void finishWrite();
  void writeApplicationException(const std::string& name, int32_t type, const std::string& message);
};

}  // namespace thrift
}  // namespace apache
