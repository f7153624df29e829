// A session's identity towards the routing-adaptor layer: the listener every
// wrapper the session uses tells when its device goes away, and the way to
// release the whole session.
#pragma once

#include <memory>
#include <string>

#include "DemotionListener.h"

namespace zusarn {

class CommandRunner;

// Made with std::make_shared: wrappers hold it through shared_from_this.
class DemotionHandler : public DemotionListener {
 public:
  explicit DemotionHandler(std::shared_ptr<CommandRunner> runner);
  ~DemotionHandler() override;
  DemotionHandler(const DemotionHandler&) = delete;
  DemotionHandler& operator=(const DemotionHandler&) = delete;

  void releaseAll();
  void onDeviceDemoted(const std::string& deviceId) override;
  bool tryDeviceDemoted(const std::string& deviceId) override;

  const std::shared_ptr<CommandRunner>& runner() const { return runner_; }

 private:
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace zusarn
