/*
 * Gives a status's payload a single owner: moving takes the buffer and re-initialises the source,
 * so only one destructor frees it.
 */
#include "status/ownedStatus.h"

#include "status/throwError.h"

namespace zuerr {

OwnedStatus::OwnedStatus() noexcept : Status{} { zuerr_initStatus(this); }

OwnedStatus::OwnedStatus(int32_t initialCode, const char* payload) noexcept : OwnedStatus() {
  code = initialCode;
  if (payload) zuerr_setJson(this, payload);
}

OwnedStatus::OwnedStatus(OwnedStatus&& other) noexcept : Status(other) { zuerr_initStatus(&other); }

OwnedStatus& OwnedStatus::operator=(OwnedStatus&& other) noexcept {
  if (this != &other) {
    // Frees the current payload first, because the assignment below overwrites this object's
    // pointer to it.
    release();
    static_cast<Status&>(*this) = other;
    zuerr_initStatus(&other);
  }
  return *this;
}

OwnedStatus::~OwnedStatus() { release(); }

void OwnedStatus::release() noexcept {
  if (json && reallocate) reallocate(this, 0);
  code = 0;
}

void OwnedStatus::throwIfFailed() {
  if (failed()) throwStatus(this);
}

}  // namespace zuerr
