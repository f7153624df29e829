/*
 * Runs a set of client threads against a server for a fixed window and turns what they recorded
 * into latency, fairness and CPU figures. Each thread connects and warms up, then waits at a gate
 * until the calling thread has seen them all ready, taken the first CPU reading and set the end
 * time. The threads write latencies and counts into slots of their own, which are merged after the
 * joins, so the timed loop needs no lock.
 */
#include "support/callLoad.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <numeric>
#include <thread>

namespace zusarn_test {

namespace {

using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

long CallLoadResult::total() const {
  return std::accumulate(callsPerConnection.begin(), callsPerConnection.end(), 0L);
}

long CallLoadResult::slowest() const {
  return callsPerConnection.empty()
             ? 0
             : *std::min_element(callsPerConnection.begin(), callsPerConnection.end());
}

// With an even number of connections this takes the upper of the two middle counts: for 1, 2, 3
// and 4 calls, index 2 gives 3.
long CallLoadResult::median() const {
  if (callsPerConnection.empty()) return 0;
  std::vector<long> sorted = callsPerConnection;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

CallLoadResult runCallLoad(const CallLoadOptions& options,
                           const std::function<std::function<void()>()>& connect,
                           const std::function<std::shared_ptr<void>()>& openIdle) {
  std::vector<std::shared_ptr<void>> idle;
  for (int i = 0; i < options.idleConnections && openIdle; ++i) {
    idle.push_back(openIdle());
  }
  const int clients = options.clients;
  std::vector<std::vector<float>> latencies(clients);
  std::vector<long> counts(clients, 0);
  std::atomic<long> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::function<void()> call;
      try {
        // Runs on several threads at once, so the function passed in must stand concurrent calls.
        call = connect();
        // Warm the connection (and the server's session) before the window.
        call();
      } catch (const std::exception&) {
        ++failures;
      }
      // Allocated ahead of the window, so that the first 262144 samples cause no reallocation
      // between timed calls.
      latencies[c].reserve(1 << 18);
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      if (!call) return;
      try {
        for (;;) {
          const auto start = Clock::now();
          // Checked before a call and not after it, so a call under way at the end is completed
          // and still counted.
          if (start >= end) break;
          call();
          const auto done = Clock::now();
          latencies[c].push_back(std::chrono::duration<float, std::micro>(done - start).count());
          ++counts[c];
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::function<double()> cpu = options.cpuSeconds;
  if (!cpu) cpu = processCpuSeconds;
  const double cpuBefore = cpu();
  // Written before the release store below and read by the threads after their acquire load, so a
  // plain variable is enough.
  end = Clock::now() + options.duration;
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  const double cpuAfter = cpu();

  CallLoadResult result;
  result.seconds = std::chrono::duration<double>(options.duration).count();
  result.callsPerConnection = counts;
  result.failures = failures.load();
  std::vector<float> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (!all.empty()) {
    auto at = [&](double p) {
      // With ten samples, p = 0.5 gives 4.5, cut to 4: the fifth smallest, with no interpolation.
      const size_t k = static_cast<size_t>(p * (all.size() - 1));
      std::nth_element(all.begin(), all.begin() + k, all.end());
      return static_cast<double>(all[k]);
    };
    result.p50us = at(0.50);
    result.p99us = at(0.99);
    result.worstUs = *std::max_element(all.begin(), all.end());
    result.cpuPerCallUs = (cpuAfter - cpuBefore) * 1e6 / all.size();
  }
  return result;
}

void printCallLoad(const std::string& label, const CallLoadOptions& options,
                   const CallLoadResult& r) {
  char clients[32];
  if (options.idleConnections > 0) {
    std::snprintf(clients, sizeof clients, "%d+%d idle", options.clients, options.idleConnections);
  } else {
    std::snprintf(clients, sizeof clients, "%d", options.clients);
  }
  std::printf(
      "%-20s clients=%-11s calls/s=%9.0f p50=%7.1fus p99=%7.1fus worst=%9.1fus "
      "slowest=%8ld median=%8ld cpu/call=%5.1fus%s\n",
      label.c_str(), clients, r.callsPerSecond(), r.p50us, r.p99us, r.worstUs, r.slowest(),
      r.median(), r.cpuPerCallUs, r.failures ? "  (client failures!)" : "");
  std::fflush(stdout);
}

}  // namespace zusarn_test
