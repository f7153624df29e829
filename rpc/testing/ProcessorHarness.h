#pragma once

// Drives an APIv1 processor without sockets: each call's bytes go in through
// a TMemoryBuffer as the server shows a frame, the answer comes out through a
// framed transport as the server sends it, and a recording context shows the
// phases the processor reported.

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "APIv1.h"
#include "daemonProtocol.h"
#include "server/TConcurrentProcessor.h"
#include "testing/RecordingServerContext.h"
#include "testing/WireBytes.h"

namespace zusarn_test {

// Collects what the framed transport sends; can be told to fail like a broken socket.
class SinkTransport : public apache::thrift::transport::TMemoryBuffer {
 public:
  bool failWrites = false;
  void write_virt(const uint8_t* buf, uint32_t len) override {
    if (failWrites) {
      throw apache::thrift::transport::TTransportException(
          apache::thrift::transport::TTransportException::NOT_OPEN, "peer gone");
    }
    TMemoryBuffer::write(buf, len);
  }
};

// A call's bytes as the generated client writes them (sequence number 0).
template <class Send>
std::string encodeCall(Send send) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  zusarn::APIv1Client client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(buffer));
  send(client);
  return buffer->getBufferAsString();
}

// A message with any header and a hand-written body.
inline std::string encodeMessage(const std::string& name, int32_t type, int32_t seqid,
                                 const std::string& body) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  protocol.writeMessageBegin(name, static_cast<apache::thrift::protocol::TMessageType>(type),
                             seqid);
  return buffer->getBufferAsString() + body;
}

struct Reply {
  std::string name;
  apache::thrift::protocol::TMessageType type = apache::thrift::protocol::T_CALL;
  int32_t seqid = -1;
  std::string body;  // the result or exception structure

  template <class Result>
  Result result() const {
    return deserialize<Result>(body);
  }
  apache::thrift::TApplicationException exception() const {
    return deserialize<apache::thrift::TApplicationException>(body);
  }
};

// Splits one framed answer; the frame length must match the bytes.
inline Reply parseReply(const std::string& wire) {
  if (wire.size() < 4 || wire.substr(0, 4) != frameHeader(static_cast<uint32_t>(wire.size() - 4))) {
    throw std::runtime_error("not exactly one frame: " + toHex(wire));
  }
  std::string payload = wire.substr(4);
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(&payload[0]), static_cast<uint32_t>(payload.size()));
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  Reply reply;
  protocol.readMessageBegin(reply.name, reply.type, reply.seqid);
  reply.body = buffer->readAsString(buffer->available_read());
  return reply;
}

class ProcessorHarness {
 public:
  explicit ProcessorHarness(std::shared_ptr<apache::thrift::TConcurrentProcessor> processor)
      : processor_(std::move(processor)),
        sink_(std::make_shared<SinkTransport>()),
        output_(zusarn::makeDaemonProtocolFactory()->getProtocol(
            std::make_shared<apache::thrift::transport::TFramedTransport>(
                sink_, zusarn::makeDaemonConfiguration()))) {}

  // One frame's payload through process(); exceptions pass.
  bool feed(const std::string& payload) {
    payload_ = payload;
    auto input = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        // Never null, not even for an empty frame: the buffer does arithmetic on it.
        reinterpret_cast<uint8_t*>(&payload_[0]), static_cast<uint32_t>(payload_.size()),
        apache::thrift::transport::TMemoryBuffer::OBSERVE, zusarn::makeDaemonConfiguration());
    auto protocol = zusarn::makeDaemonProtocolFactory()->getProtocol(input);
    if (decodeBudget != nullptr) {
      dynamic_cast<zusarn::DecodedMemoryMeter&>(*protocol).setDecodeBudget(decodeBudget);
    }
    // The protocol goes with this call: whatever it charged is given back then.
    return processor_->process(protocol, output_, &context, nullptr);
  }

  // Everything sent since the last call, frame headers included.
  std::string takeSent() {
    std::string sent = sink_->getBufferAsString();
    sink_->resetBuffer();
    return sent;
  }

  SinkTransport& sink() { return *sink_; }

  RecordingServerContext context;
  // Charged with what each call's arguments decode to, when set.
  zusarn::DecodeBudget* decodeBudget = nullptr;

 private:
  std::shared_ptr<apache::thrift::TConcurrentProcessor> processor_;
  std::shared_ptr<SinkTransport> sink_;
  std::shared_ptr<apache::thrift::protocol::TProtocol> output_;
  std::string payload_;
};

}  // namespace zusarn_test
