// A status owned by one scope: declared empty, its payload freed when the
// scope ends. Pass its address wherever a zuerr::Status* is expected, for
// instance to a plug-in's entry point, which gets a fresh one per call.
#pragma once

#include <cstdint>

#include "status/status.h"

namespace zuerr {

class OwnedStatus : public Status {
 public:
  OwnedStatus() noexcept;
  // The code as given (no severity rule) and a copy of payload when not null.
  OwnedStatus(int32_t initialCode, const char* payload) noexcept;
  // Takes the other's code and buffer; the other is left empty.
  OwnedStatus(OwnedStatus&& other) noexcept;
  OwnedStatus& operator=(OwnedStatus&& other) noexcept;
  OwnedStatus(const OwnedStatus&) = delete;
  OwnedStatus& operator=(const OwnedStatus&) = delete;
  ~OwnedStatus();

  bool failed() const { return code < 0; }
  // Frees the payload and sets the code to 0.
  void release() noexcept;
  // An error leaves as a zuerr::Exception with this code and payload (the
  // payload moves); a warning or success stays here.
  void throwIfFailed();
};

}  // namespace zuerr
