// The one walk over a device's terminals: the adaptor's terminal iterator,
// reached through the device's wrapper. Every call gets a fresh status. The
// walk has one failure policy: a failure that the iterator, a reset or a
// reset calculation reports is thrown at once with the adaptor's code and
// payload, and the iterator is destroyed on every way out (a failed
// getAllTerminals hands out none, so there is nothing to destroy then). An
// attribute read hands its status to the caller, which says there what a
// failure means: absent (a default), ignored, or thrown like the others.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "RoutingAdaptorWrapper.h"
#include "status/ownedStatus.h"

namespace zusarn {
namespace routingAdaptorWrapper {

// One attribute of the current terminal and the adaptor's status for it.
template <class T>
struct AttributeRead {
  T value;
  zuerr::OwnedStatus status;

  // The value; a failure leaves with the adaptor's code and payload.
  T get() {
    status.throwIfFailed();
    return value;
  }
  // fallback when the adaptor's failure is one of absentCodes, the codes by
  // which it says it has no such attribute; any other failure leaves as get()
  // does.
  T getOr(T fallback, std::initializer_list<int32_t> absentCodes) {
    if (!status.failed()) return value;
    for (int32_t code : absentCodes) {
      if (status.code == code) return fallback;
    }
    status.throwIfFailed();
    return value;
  }
};

class TerminalCursor {
 public:
  // Asks for the iterator; the wrapper is kept alive for the walk.
  explicit TerminalCursor(const RoutingAdaptorWrapper& wrapper);
  ~TerminalCursor();
  TerminalCursor(const TerminalCursor&) = delete;
  TerminalCursor& operator=(const TerminalCursor&) = delete;

  bool atEnd();
  void next();

  // The text belongs to the adaptor: valid until the cursor moves. Null with
  // a successful status: the terminal has no such attribute.
  AttributeRead<const char*> stringAttribute(const char* name);
  AttributeRead<bool> boolAttribute(const char* name);
  AttributeRead<uint32_t> u32Attribute(const char* name);

  void resetTerminal(const char* typeOfReset);
  // The ticket of the adaptor's route that resets the current terminal.
  int32_t calculateResetTerminal(const char* typeOfReset);

 private:
  std::shared_ptr<const RoutingAdaptorWrapper> wrapper_;
  const EntryPoints& adaptor_;
  zusarn_ra_TerminalIterator iterator_ = nullptr;
};

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
