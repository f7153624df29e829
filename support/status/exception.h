// The thrown form of a status inside the daemon and the client library, and
// the two scope guards that turn a failed status into one when a scope ends.
// Catch sites catch zuerr::ExceptionBase by reference.
#pragma once

#include <exception>

#include "status/platformStatus.h"
#include "status/status.h"

namespace zuerr {

// Holds one status, declared empty with the default allocator. Copying moves
// the payload out of the source (which keeps its code), so a copy never
// needs memory.
class ExceptionBase {
 public:
  ExceptionBase() noexcept;
  ExceptionBase(const ExceptionBase& other) noexcept;
  ExceptionBase& operator=(const ExceptionBase&) = delete;
  virtual ~ExceptionBase();
  // The payload text, or "" without one.
  virtual const char* what() const noexcept;

  // Mutable because copying a const exception still moves its payload.
  Status* status() const noexcept { return &status_; }

 private:
  mutable Status status_;
};

class Exception : public virtual ExceptionBase, public virtual std::exception {
 public:
  Exception() noexcept = default;
  Exception(const Exception& other) noexcept : ExceptionBase(other), std::exception(other) {}
  Exception& operator=(const Exception&) = delete;
  ~Exception() override = default;
  const char* what() const noexcept override;
};

// A status whose end of scope throws: an error becomes a zuerr::Exception
// carrying its payload; a warning or success is dropped. Pass its address
// wherever a zuerr::Status* is expected. Never throws while another exception
// is propagating: that one wins and the status is dropped.
class StatusGuard : public Status {
 public:
  StatusGuard() noexcept;
  StatusGuard(const StatusGuard&) = delete;
  StatusGuard& operator=(const StatusGuard&) = delete;
  ~StatusGuard() noexcept(false);

 private:
  int uncaughtAtStart_;
};

// A full-size platform status whose end of scope throws a zuerr::Exception
// when it holds an error, with "file", "line" and "component" from the record.
// Left as it is otherwise, or while another exception propagates.
class PlatformStatusGuard : public nZUORSAS100::tStatus {
 public:
  PlatformStatusGuard() noexcept;
  PlatformStatusGuard(const PlatformStatusGuard&) = delete;
  PlatformStatusGuard& operator=(const PlatformStatusGuard&) = delete;
  ~PlatformStatusGuard() noexcept(false);

 private:
  int uncaughtAtStart_;
};

// Throws what a PlatformStatusGuard holding status would throw, when it holds
// an error; the platform primitives report their set-up failures this way.
void throwIfFailed(const nZUORSAS100::tStatus& status);

// The 32-bit code a platform status becomes. A negative code that does not
// fit becomes -52003 (kSoftwareFault), so it can never turn into success or
// a warning; a positive one that does not fit stays a warning.
int32_t narrowPlatformCode(int64_t code) noexcept;

}  // namespace zuerr
