// Thrift's plain TThreadedServer serving the generated APIv1 processor on an
// abstract Unix-domain socket: the stock baseline that the daemon's own
// server is measured against. Header-only, so that every benchmark that has
// the generated code and the stub handler can use it.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "APIv1.h"
#include "testing/StubAPIv1Handler.h"

namespace zusarn_test {

// The stub without its bookkeeping for the calls benchmarks make, so that
// the servers are measured and not the stub's lock.
class TrivialHandler : public StubAPIv1Handler {
 public:
  int32_t getSystemChangeNumber() override { return 1; }
  bool isDebug() override { return false; }
};

class ThreadedApiServer {
 public:
  // Serves `handler` on `socketPath` (a leading NUL makes it abstract) with
  // framed binary transport, and returns once the server accepts.
  ThreadedApiServer(std::shared_ptr<zusarn::APIv1If> handler, const std::string& socketPath)
      : server_(std::make_shared<zusarn::APIv1Processor>(std::move(handler)),
                std::make_shared<apache::thrift::transport::TServerSocket>(socketPath),
                std::make_shared<apache::thrift::transport::TFramedTransportFactory>(),
                std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>()),
        serving_([this] { server_.serve(); }) {
    // serve() binds on its own thread; connect retries are cheap.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      try {
        apache::thrift::transport::TSocket probe(socketPath);
        probe.open();
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  ~ThreadedApiServer() {
    server_.stop();
    serving_.join();
  }
  ThreadedApiServer(const ThreadedApiServer&) = delete;
  ThreadedApiServer& operator=(const ThreadedApiServer&) = delete;

 private:
  apache::thrift::server::TThreadedServer server_;
  std::thread serving_;
};

}  // namespace zusarn_test
