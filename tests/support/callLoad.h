// Fixed-duration call load for the server benchmarks: every client thread
// calls in a loop for the same wall-clock window, and the result keeps each
// connection's own count, so an unfair server shows its starved connections
// instead of hiding them in an average.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zusarn_test {

struct CallLoadResult {
  double seconds = 0;
  std::vector<long> callsPerConnection;
  // Over every call of every connection, in microseconds.
  double p50us = 0;
  double p99us = 0;
  double worstUs = 0;
  long failures = 0;
  // CPU seconds of options.cpuSeconds over the window, per call, in
  // microseconds.
  double cpuPerCallUs = 0;

  long total() const;
  double callsPerSecond() const { return seconds > 0 ? total() / seconds : 0; }
  long slowest() const;
  long median() const;
};

struct CallLoadOptions {
  int clients = 1;
  std::chrono::milliseconds duration{2000};
  // Connections opened before the window and kept silent throughout.
  int idleConnections = 0;
  // CPU seconds used so far by whatever is measured; this process by default.
  std::function<double()> cpuSeconds;
};

// connect runs once on each client's thread and returns that client's call;
// openIdle returns a handle that keeps one silent connection open.
CallLoadResult runCallLoad(const CallLoadOptions& options,
                           const std::function<std::function<void()>()>& connect,
                           const std::function<std::shared_ptr<void>()>& openIdle = nullptr);

// One line: label, clients, calls/s, p50, p99, worst latency, slowest and
// median connection's call count.
void printCallLoad(const std::string& label, const CallLoadOptions& options,
                   const CallLoadResult& result);

}  // namespace zusarn_test
