/*
 * Carries a failed status out of a scope as a C++ exception. A guard's destructor moves or renders
 * its contents into a new Exception and throws it; ExceptionBase then owns the payload, hands it
 * on when copied and frees it at the end. Both guards store the number of uncaught exceptions at
 * construction and compare it at destruction, which tells them whether throwing is allowed.
 */
#include "status/exception.h"

#include <climits>
#include <cstring>

#include "status/errorTable.h"

namespace zuerr {

namespace {

constexpr char kNoPayload[] = "";
constexpr char kMemberFile[] = "file";
constexpr char kMemberLine[] = "line";
constexpr char kMemberComponent[] = "component";
// Room reserved before each location member of a platform status.
constexpr uint32_t kPlatformMemberRoom = 256;
// kSoftwareFault: what a platform error too wide for 32 bits becomes.
constexpr int32_t kUnrepresentablePlatformCode = errors::kSoftwareFault.code;

void discard(Status* status) {
  status->code = 0;
  if (status->reallocate) status->reallocate(status, 0);
}

// The record's fixed-size text fields need not be terminated by their writer.
template <size_t N>
void appendField(Status* status, const char* name, const char (&field)[N]) {
  char text[N + 1];
  std::memcpy(text, field, N);
  text[N] = '\0';
  char* position = zuerr_reserveJson(status, kPlatformMemberRoom);
  jsonz_addStringGrow(position, name, text, JsonzGrowContext{zuerr_growStatusJson, status});
}

}  // namespace

ExceptionBase::ExceptionBase() noexcept { zuerr_initStatus(&status_); }

ExceptionBase::ExceptionBase(const ExceptionBase& other) noexcept {
  zuerr_initStatus(&status_);
  zuerr_mergeStatus(&status_, other.status(), nullptr);
}

ExceptionBase::~ExceptionBase() { discard(&status_); }

const char* ExceptionBase::what() const noexcept {
  return status_.json ? status_.json : kNoPayload;
}

// Both bases declare a virtual what(); without this override, a call through std::exception would
// not return the payload.
const char* Exception::what() const noexcept { return ExceptionBase::what(); }

StatusGuard::StatusGuard() noexcept : Status{}, uncaughtAtStart_(std::uncaught_exceptions()) {
  zuerr_initStatus(this);
}

StatusGuard::~StatusGuard() noexcept(false) {
  // Compares counts instead of testing for zero: a guard built at 0 and destroyed at 1 stays
  // quiet, while one built and destroyed at 1, inside a destructor run by unwinding, may still
  // throw.
  if (code >= 0 || std::uncaught_exceptions() > uncaughtAtStart_) {
    discard(this);
    return;
  }
  Exception error;
  zuerr_mergeStatus(error.status(), this, nullptr);
  discard(this);
  throw error;
}

int32_t narrowPlatformCode(int64_t code) noexcept {
  // A plain cast would keep the low 32 bits and turn -0x100000000 into 0, a success.
  if (code >= INT32_MIN && code <= INT32_MAX) return static_cast<int32_t>(code);
  return code < 0 ? kUnrepresentablePlatformCode : INT32_MAX;
}

PlatformStatusGuard::PlatformStatusGuard() noexcept
    : tStatus(nZUORSAS100::makePlatformStatus()), uncaughtAtStart_(std::uncaught_exceptions()) {}

PlatformStatusGuard::~PlatformStatusGuard() noexcept(false) {
  if (code >= 0 || std::uncaught_exceptions() > uncaughtAtStart_) return;
  Exception error;
  Status* status = error.status();
  zuerr_setCode(status, narrowPlatformCode(code));
  // A record that declares a smaller size, such as 24, contributes its code alone.
  if (structSize >= kFullSize) {
    if (file[0] != '\0') {
      appendField(status, kMemberFile, file);
      char* position = zuerr_reserveJson(status, kPlatformMemberRoom);
      jsonz_addUInt32Grow(position, kMemberLine, static_cast<uint32_t>(line),
                          JsonzGrowContext{zuerr_growStatusJson, status});
    }
    if (component[0] != '\0') appendField(status, kMemberComponent, component);
  }
  throw error;
}

void throwIfFailed(const nZUORSAS100::tStatus& status) {
  if (status.code >= 0) return;
  PlatformStatusGuard failure;
  // Copies only the record through the base, leaving the guard's stored count intact; the guard
  // then throws as this function returns.
  static_cast<nZUORSAS100::tStatus&>(failure) = status;
}

}  // namespace zuerr
