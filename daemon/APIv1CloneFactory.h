// The session socket's handler factory: every connection gets a session
// handler of its own, whose routes and resets are released when it closes.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "APIv1.h"
#include "CommandRunnerPool.h"
#include "quarks/synchronization.h"

namespace zusarn {

class APIv1Handler;

class APIv1CloneFactory : public APIv1IfFactory {
 public:
  // Throws when the mutex or the pool cannot be created; the pool's filler is
  // not started.
  explicit APIv1CloneFactory(CommandRunnerPool::Builder builder = nullptr);
  // Stops the pool, then drops the handlers still handed out without
  // releasing their sessions.
  ~APIv1CloneFactory() override;
  APIv1CloneFactory(const APIv1CloneFactory&) = delete;
  APIv1CloneFactory& operator=(const APIv1CloneFactory&) = delete;

  APIv1If* getHandler(const apache::thrift::TConnectionInfo& connInfo) override;
  // Releases the session of a handler this factory handed out; any other
  // pointer is ignored.
  void releaseHandler(APIv1If* handler) override;

  CommandRunnerPool& pool() { return pool_; }
  size_t handedOutCount();

 private:
  APIv1CloneFactory(CommandRunnerPool::Builder builder, nZUORSAS100::tStatus&& creation);

  // Lock order: lockOrder.h.
  zuorsa::Mutex mutex_;
  std::vector<std::pair<APIv1If*, std::shared_ptr<APIv1Handler>>> handedOut_;
  CommandRunnerPool pool_;
};

}  // namespace zusarn
