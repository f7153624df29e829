/*
 * Steps through a device's terminals by calling the adaptor's iterator functions from the
 * wrapper's entry point table. Calls that throw on failure keep the AdaptorCall in an inner block,
 * so it has ended before the status is checked. Attribute reads do not throw here and pass value
 * and status back together.
 */
#include "TerminalCursor.h"

namespace zusarn {
namespace routingAdaptorWrapper {

// shared_from_this needs a wrapper that a shared_ptr already owns. The reference to its entry
// points stays valid because wrapper_ is held as long as the cursor.
TerminalCursor::TerminalCursor(const RoutingAdaptorWrapper& wrapper)
    : wrapper_(wrapper.shared_from_this()), adaptor_(wrapper.entryPoints_) {
  zuerr::OwnedStatus status;
  zusarn_ra_TerminalIterator iterator;
  {
    AdaptorCall call;
    iterator = adaptor_.getAllTerminals(wrapper_->session(), &status);
  }
  status.throwIfFailed();
  // Reached only on success; when the constructor throws, the destructor does not run, so no
  // invalid iterator is destroyed.
  iterator_ = iterator;
}

TerminalCursor::~TerminalCursor() {
  AdaptorCall call;
  adaptor_.TerminalIterator_destroy(iterator_);
}

bool TerminalCursor::atEnd() {
  AdaptorCall call;
  return adaptor_.TerminalIterator_isEnd(iterator_);
}

void TerminalCursor::next() {
  zuerr::OwnedStatus status;
  {
    AdaptorCall call;
    adaptor_.TerminalIterator_next(iterator_, &status);
  }
  status.throwIfFailed();
}

AttributeRead<const char*> TerminalCursor::stringAttribute(const char* name) {
  AttributeRead<const char*> read{nullptr, {}};
  AdaptorCall call;
  read.value = adaptor_.TerminalIterator_getStringAttribute(iterator_, name, &read.status);
  return read;
}

AttributeRead<bool> TerminalCursor::boolAttribute(const char* name) {
  AttributeRead<bool> read{false, {}};
  AdaptorCall call;
  read.value = adaptor_.TerminalIterator_getBoolAttribute(iterator_, name, &read.status);
  return read;
}

AttributeRead<uint32_t> TerminalCursor::u32Attribute(const char* name) {
  AttributeRead<uint32_t> read{0, {}};
  AdaptorCall call;
  read.value = adaptor_.TerminalIterator_getU32Attribute(iterator_, name, &read.status);
  return read;
}

void TerminalCursor::resetTerminal(const char* typeOfReset) {
  zuerr::OwnedStatus status;
  {
    AdaptorCall call;
    adaptor_.TerminalIterator_resetTerminal(iterator_, typeOfReset, &status);
  }
  status.throwIfFailed();
}

int32_t TerminalCursor::calculateResetTerminal(const char* typeOfReset) {
  zuerr::OwnedStatus status;
  int32_t ticket;
  {
    AdaptorCall call;
    ticket = adaptor_.TerminalIterator_calculateResetTerminal(wrapper_->session(), iterator_,
                                                              typeOfReset, &status);
  }
  // The ticket means something only after this check.
  status.throwIfFailed();
  return ticket;
}

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
