// Helpers for the code that walks a device's terminals through the adaptor's
// iterator entry points: a status per adaptor call, and the iterator's
// destruction on every path.
#pragma once

#include "RoutingAdaptorWrapper.h"
#include "status/exception.h"

namespace zusarn {

// A fresh status for adaptor calls, freed whatever happens.
struct AdaptorCallStatus : zuerr::Status {
  AdaptorCallStatus() { zuerr_initStatus(this); }
  ~AdaptorCallStatus() {
    if (reallocate) reallocate(this, 0);
  }
  AdaptorCallStatus(const AdaptorCallStatus&) = delete;
  AdaptorCallStatus& operator=(const AdaptorCallStatus&) = delete;

  bool failed() const { return code < 0; }
  // Leaves with the adaptor's code and payload unchanged.
  [[noreturn]] void raise() {
    zuerr::Exception error;
    zuerr_mergeStatus(error.status(), this, nullptr);
    throw error;
  }
  void throwIfFailed() {
    if (failed()) raise();
  }
};

// The iterator belongs to the adaptor until it is destroyed.
class TerminalIteratorGuard {
 public:
  TerminalIteratorGuard(const routingAdaptorWrapper::RoutingAdaptorWrapper& wrapper,
                        zusarn_ra_TerminalIterator iterator)
      : wrapper_(wrapper), iterator_(iterator) {}
  ~TerminalIteratorGuard() {
    routingAdaptorWrapper::AdaptorCall call;
    wrapper_.entryPoints().TerminalIterator_destroy(iterator_);
  }
  TerminalIteratorGuard(const TerminalIteratorGuard&) = delete;
  TerminalIteratorGuard& operator=(const TerminalIteratorGuard&) = delete;

 private:
  const routingAdaptorWrapper::RoutingAdaptorWrapper& wrapper_;
  zusarn_ra_TerminalIterator iterator_;
};

}  // namespace zusarn
