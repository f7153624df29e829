/*
 * Takes handlers from a pool and keeps each one alive until its connection is released. Thrift
 * works with raw pointers, so a list pairs the pointer with its owning shared_ptr; getHandler adds
 * a pair and releaseHandler removes it, both under the mutex.
 */
#include "APIv1CloneFactory.h"

#include "APIv1Handler.h"
#include "status/exception.h"

namespace zusarn {

APIv1CloneFactory::APIv1CloneFactory(CommandRunnerPool::Builder builder)
    : APIv1CloneFactory(std::move(builder), zuerr::PlatformStatusGuard()) {}

APIv1CloneFactory::APIv1CloneFactory(CommandRunnerPool::Builder builder,
                                     nZUORSAS100::tStatus&& creation)
    : mutex_(&creation), pool_(std::move(builder)) {}

APIv1CloneFactory::~APIv1CloneFactory() {
  pool_.stop();
  handedOut_.clear();
}

APIv1If* APIv1CloneFactory::getHandler(const apache::thrift::TConnectionInfo&) {
  std::shared_ptr<APIv1Handler> handler = pool_.take();
  APIv1If* raw = handler.get();
  zuorsa::MutexGuard guard(mutex_);
  handedOut_.emplace_back(raw, std::move(handler));
  return raw;
}

void APIv1CloneFactory::releaseHandler(APIv1If* handler) {
  // Declared outside the locked block, so that the session's release and the drop of this
  // reference run after the mutex is free.
  std::shared_ptr<APIv1Handler> found;
  {
    zuorsa::MutexGuard guard(mutex_);
    for (auto& entry : handedOut_) {
      if (entry.first == handler) {
        found = std::move(entry.second);
        std::swap(entry, handedOut_.back());
        handedOut_.pop_back();
        break;
      }
    }
  }
  if (!found) return;
  try {
    found->releaseSession();
  } catch (...) {
    // The handler's destructor below releases the session once more.
  }
}

size_t APIv1CloneFactory::handedOutCount() {
  zuorsa::MutexGuard guard(mutex_);
  return handedOut_.size();
}

}  // namespace zusarn
