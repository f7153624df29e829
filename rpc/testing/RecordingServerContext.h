#pragma once

// A server context for processor tests: records the order of the phase calls.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/TConcurrentProcessor.h"

namespace zusarn_test {

class RecordingServerContext : public apache::thrift::TConcurrentServerContext {
 public:
  void beginRead() override { record("beginRead"); }
  void endRead() override { record("endRead"); }
  void beginWrite() override { record("beginWrite"); }
  void endWrite() override { record("endWrite"); }
  void abandon() override { record("abandon"); }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

  // Called with each event as it is recorded, outside the lock.
  std::function<void(const std::string&)> onEvent;

 private:
  void record(const char* event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.emplace_back(event);
    }
    if (onEvent) {
      onEvent(event);
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace zusarn_test
