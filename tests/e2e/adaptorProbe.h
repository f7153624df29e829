// The test side of the adaptor probe (adaptorProbePreload.cpp): preloaded
// into a daemon, it lets the test read the simulated adaptor's state and use
// its test controls inside the daemon's process.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/daemonProcess.h"

namespace zusarn_test {

class AdaptorProbe {
 public:
  // library: the simulated adaptor that the daemon's system names.
  explicit AdaptorProbe(std::string library);
  ~AdaptorProbe();
  AdaptorProbe(const AdaptorProbe&) = delete;
  AdaptorProbe& operator=(const AdaptorProbe&) = delete;

  // Preloads the probe into the daemon these options start and hands it its
  // end of the probe's connection. Throws std::runtime_error when the
  // connection cannot be made.
  void prepare(DaemonProcess::Options& options);
  // Once the daemon started: only the daemon keeps its end open.
  void started();

  // {"loaded", "doubleDrives", "misuse", "state"}; {} when the probe does
  // not answer.
  nlohmann::json report();
  // The simulator's journal of calls; [] when the probe does not answer.
  nlohmann::json journal();
  // The controls' results; -1 when the probe does not answer.
  int injectDemotion(const std::string& entryPoint, uint32_t nthCall, int32_t reason);
  int demoteFromThread(uint64_t session, int32_t reason);
  // Forgets the journal, counts and armed injections.
  bool reset();

 private:
  std::string ask(const std::string& request);

  const std::string library_;
  int ends_[2] = {-1, -1};
  std::mutex mutex_;
};

// The adaptor sessions of the device in a report, as (session id) list.
std::vector<uint64_t> adaptorSessionsOf(const nlohmann::json& report,
                                        const std::string& deviceName);
// What the adaptor still holds for the device (every device when empty):
// routes, reservations and driven lines, described; empty when nothing.
std::string heldInAdaptor(const nlohmann::json& report, const std::string& deviceName = "");

}  // namespace zusarn_test
