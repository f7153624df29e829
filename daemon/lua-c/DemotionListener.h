// How the adaptor layer tells a client session that a device went away. The
// session layer implements it; the adaptor layer never includes that layer.
#pragma once

#include <memory>
#include <string>

namespace zusarn {

// Listeners live in shared pointers: a wrapper keeps every listed session
// alive while it tells it.
class DemotionListener : public std::enable_shared_from_this<DemotionListener> {
 public:
  virtual ~DemotionListener() = default;

  // Drops the session's routes through the device, waiting for the session's
  // lock as long as it takes. On a thread inside one of the session's own
  // calls the session may only note the device, and drop its routes through
  // it as that call ends.
  virtual void onDeviceDemoted(const std::string& deviceId) = 0;

  // As onDeviceDemoted, but does nothing and returns false when another
  // thread holds the session's lock. Two sessions whose adaptors demote each
  // other's devices at once would otherwise wait for each other forever; the
  // caller hands a refused notification to the demotion worker.
  virtual bool tryDeviceDemoted(const std::string& deviceId) = 0;
};

}  // namespace zusarn
