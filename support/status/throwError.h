// The one way the system writes its own errors: a code, its "error_constant",
// the raising unit's location and the details, in that order, into a status
// (setError) or into a thrown zuerr::Exception (throwError). throwStatus
// passes on a status that somebody else filled, an adaptor for instance,
// with its code and payload unchanged.
//
//   zuerr::throwError(zuerr::errors::kErrorDevAbsentOrUnavailable, kUnit.at(kBeingResetLine),
//                     zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kBeingResetText)
//                         .text("requestedDeviceId", deviceId));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "status/errorTable.h"
#include "status/status.h"

namespace zuerr {

// What an error says beyond its code and location: members written in the
// order they were added. It keeps pointers to the texts it is given and no
// copies, so that an error can be reported without memory: build it in the
// call that raises.
class ErrorDetails {
 public:
  ErrorDetails() = default;

  // The usual form: "member":{"msg":message, ...}, the later members inside.
  static ErrorDetails debug(const char* member, const char* message) {
    ErrorDetails details;
    details.open(member).text(members::kMessage, message);
    return details;
  }

  // "name":"value", escaped; a null value is written as null.
  ErrorDetails& text(const char* name, const char* value);
  ErrorDetails& text(const char* name, const std::string& value);
  // "name":value, the value inserted as it stands: it must be JSON.
  ErrorDetails& raw(const char* name, const std::string& value);
  ErrorDetails& number(const char* name, int64_t value);
  ErrorDetails& unsignedNumber(const char* name, uint64_t value);
  // "name":{...}: the members added until close() (or the end) go inside.
  ErrorDetails& open(const char* name);
  ErrorDetails& close();

  // Appends the members at the builder's position.
  void writeTo(StatusJsonBuilder& builder) const;

  // More members than any error of the system has; further ones are dropped.
  static constexpr size_t kMaxMembers = 8;

 private:
  enum class Kind { kText, kStdText, kRaw, kSigned, kUnsigned, kOpen, kClose };
  struct Member {
    Kind kind;
    const char* name;
    const char* text;
    const std::string* stdText;
    int64_t signedValue;
    uint64_t unsignedValue;
  };
  ErrorDetails& add(const Member& member);

  Member members_[kMaxMembers] = {};
  size_t count_ = 0;
};

// setCode under the severity rule; only when the code was set: "error_constant"
// (when not null), the location and the details. Returns whether it was set.
bool setError(Status* status, int32_t code, const char* errorConstant, const SourceLocation& where,
              const ErrorDetails& details = ErrorDetails());
inline bool setError(Status* status, const ErrorCode& error, const SourceLocation& where,
                     const ErrorDetails& details = ErrorDetails()) {
  return setError(status, error.code, error.errorConstant, where, details);
}

// A zuerr::Exception holding what setError writes into an empty status.
[[noreturn]] void throwError(int32_t code, const char* errorConstant, const SourceLocation& where,
                             const ErrorDetails& details = ErrorDetails());
[[noreturn]] inline void throwError(const ErrorCode& error, const SourceLocation& where,
                                    const ErrorDetails& details = ErrorDetails()) {
  throwError(error.code, error.errorConstant, where, details);
}

// A zuerr::Exception carrying status's code and payload; the payload moves
// when status uses the default allocator, and status keeps its code.
[[noreturn]] void throwStatus(Status* status);

}  // namespace zuerr
