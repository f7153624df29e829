// The daemon binary on the example system of the simulated adaptor, reached
// with the generated client. Each test runs its daemon in a network
// namespace of its own, so its socket names meet no other daemon.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "APIv1.h"
#include "adaptorProbe.h"
#include "serviceNames.h"
#include "support/daemonProcess.h"
#include "support/uniqueName.h"

namespace zusarn_e2e {

constexpr std::chrono::milliseconds kBound{20000};

// One client connection: the generated client over a framed transport.
class Connection {
 public:
  explicit Connection(const std::string& socketName)
      : socket_(std::make_shared<apache::thrift::transport::TSocket>(socketName)),
        transport_(std::make_shared<apache::thrift::transport::TFramedTransport>(socket_)),
        client_(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport_)) {
    transport_->open();
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  zusarn::APIv1Client* operator->() { return &client_; }
  void close() {
    if (transport_->isOpen()) transport_->close();
  }

 private:
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::shared_ptr<apache::thrift::transport::TFramedTransport> transport_;
  zusarn::APIv1Client client_;
};

// The declared error the call fails with; code 0 when it succeeds.
template <class Call>
zusarn::ThriftStatus failure(Call call) {
  try {
    call();
  } catch (const zusarn::ThriftStatus& err) {
    return err;
  }
  zusarn::ThriftStatus none;
  none.code = 0;
  return none;
}

template <class Call>
int32_t failureCode(Call call) {
  return failure(call).code;
}

class DaemonOnSimulatedSystem : public ::testing::Test {
 protected:
  const std::string library_ = std::string(SIMRA_LIBRARY_DIR) + "/libsimra3.so";

  // Starts the daemon, with the adaptor probe preloaded when one is given.
  void startDaemon(zusarn_test::AdaptorProbe* probe = nullptr) {
    // Refused connects while the daemon starts are expected; keep them quiet.
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
    if (!zusarn_test::enterPrivateNetworkNamespace()) {
      GTEST_SKIP() << "cannot enter a network namespace of its own (" << std::strerror(errno)
                   << "); the daemon's socket names would be those of the whole machine";
    }
    systemFile_ = "/tmp/" + zusarn_test::uniqueName("zusarn-e2e-system") + ".json";
    writeSystem();
    zusarn_test::DaemonProcess::Options options;
    options.executable = ZUSARN_DAEMON_PATH;
    options.environment = {"ZUSYSAPI_SYSTEM_FILE=" + systemFile_,
                           "ZUSARN_SIMPXI_SYSTEM=" + systemFile_};
    if (probe) probe->prepare(options);
    daemon_ = std::make_unique<zusarn_test::DaemonProcess>(options);
    if (probe) probe->started();
    ASSERT_TRUE(zusarn_test::waitUntil(
        [] {
          try {
            Connection session(zusarn::getServiceName());
            Connection immediate(zusarn::getImmediateServiceName());
            return true;
          } catch (const apache::thrift::TException&) {
            return false;
          }
        },
        kBound))
        << "daemon does not serve; stderr: " << daemon_->standardError();
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->sendSignal(SIGTERM);
      EXPECT_EQ(daemon_->waitForEnd(kBound), zusarn_test::ProcessEnd::killedBy(SIGTERM));
      EXPECT_EQ(daemon_->standardError(), "");
    }
    if (!systemFile_.empty()) std::remove(systemFile_.c_str());
  }

  // The example system, its adaptor named by full path.
  void writeSystem() {
    std::ifstream in(SIMPXI_SYSTEM_FILE);
    nlohmann::json system = nlohmann::json::parse(in);
    for (auto& device : system["devices"]) device["adaptor"] = library_;
    std::ofstream(systemFile_) << system.dump(2);
  }

  std::string systemFile_;
  std::unique_ptr<zusarn_test::DaemonProcess> daemon_;
};

}  // namespace zusarn_e2e
