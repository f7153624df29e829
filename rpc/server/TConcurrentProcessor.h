#pragma once

// Processor interfaces of the concurrent server. The processor tells the server
// when reading of a message ends and when writing of its answer begins and ends,
// so that the server can hand its poll leadership to another thread while the
// handler runs.

#include <memory>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>

namespace apache {
namespace thrift {

// The server's per-request object. Every beginRead is closed by exactly one
// endRead and every beginWrite by exactly one endWrite; abandon, when it comes,
// precedes the closing call and marks the request (and its connection) as failed.
class TConcurrentServerContext {
 public:
  virtual ~TConcurrentServerContext() = default;

  // Called while the calling thread holds the server's poll leadership.
  virtual void beginRead() = 0;
  // Hand-off point: afterwards another thread may poll and read. After abandon
  // the server keeps the leadership to remove the broken connection.
  virtual void endRead() = 0;
  // beginWrite/endWrite bracket one complete answer under the connection's
  // reply mutex.
  virtual void beginWrite() = 0;
  virtual void endWrite() = 0;
  virtual void abandon() = 0;
};

class TConcurrentProcessor {
 public:
  virtual ~TConcurrentProcessor() = default;

  // Reads and serves one message. Returns false when the message type was
  // neither CALL nor ONEWAY; the server then drops the connection. Protocol and
  // transport failures, and handler failures that are not std::exception,
  // propagate. connectionContext is null in this system.
  virtual bool process(std::shared_ptr<protocol::TProtocol> in,
                       std::shared_ptr<protocol::TProtocol> out,
                       TConcurrentServerContext* serverContext, void* connectionContext) = 0;
};

class TConcurrentProcessorFactory {
 public:
  virtual ~TConcurrentProcessorFactory() = default;

  // Called once per accepted connection.
  virtual std::shared_ptr<TConcurrentProcessor> getProcessor(const TConnectionInfo& connInfo) = 0;
};

}  // namespace thrift
}  // namespace apache
