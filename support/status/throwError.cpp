/*
 * Collects the details of an error as tagged records in a fixed array and turns them into JSON
 * only once a status has accepted the error's code. setError does this on a given status,
 * throwError on that of a new Exception, and throwStatus hands an already filled status to an
 * Exception by merging.
 */
#include "status/throwError.h"

#include "status/exception.h"

namespace zuerr {

// A member beyond the eighth is dropped silently, and the chain goes on. Opening and closing take
// a slot each, so debug(), which uses two, leaves six.
ErrorDetails& ErrorDetails::add(const Member& member) {
  if (count_ < kMaxMembers) members_[count_++] = member;
  return *this;
}

ErrorDetails& ErrorDetails::text(const char* name, const char* value) {
  return add(Member{Kind::kText, name, value, nullptr, 0, 0});
}

ErrorDetails& ErrorDetails::text(const char* name, const std::string& value) {
  return add(Member{Kind::kStdText, name, nullptr, &value, 0, 0});
}

ErrorDetails& ErrorDetails::raw(const char* name, const std::string& value) {
  return add(Member{Kind::kRaw, name, nullptr, &value, 0, 0});
}

ErrorDetails& ErrorDetails::number(const char* name, int64_t value) {
  return add(Member{Kind::kSigned, name, nullptr, nullptr, value, 0});
}

ErrorDetails& ErrorDetails::unsignedNumber(const char* name, uint64_t value) {
  return add(Member{Kind::kUnsigned, name, nullptr, nullptr, 0, value});
}

ErrorDetails& ErrorDetails::open(const char* name) {
  return add(Member{Kind::kOpen, name, nullptr, nullptr, 0, 0});
}

ErrorDetails& ErrorDetails::close() {
  return add(Member{Kind::kClose, nullptr, nullptr, nullptr, 0, 0});
}

// Replays the records in order, so members between kOpen and kClose land inside that object.
void ErrorDetails::writeTo(StatusJsonBuilder& builder) const {
  for (size_t i = 0; i < count_; ++i) {
    const Member& member = members_[i];
    switch (member.kind) {
      case Kind::kText:
        builder.addString(member.name, member.text);
        break;
      case Kind::kStdText:
        builder.addStdString(member.name, *member.stdText);
        break;
      case Kind::kRaw:
        builder.addRaw(member.name, *member.stdText);
        break;
      case Kind::kSigned:
        // Writing can move the buffer, so the returned position has to replace the old one.
        builder.position =
            jsonz_addInt64Grow(builder.position, member.name, member.signedValue, builder.grow);
        break;
      case Kind::kUnsigned:
        builder.position =
            jsonz_addUInt64Grow(builder.position, member.name, member.unsignedValue, builder.grow);
        break;
      case Kind::kOpen:
        builder.beginObject(member.name);
        break;
      case Kind::kClose:
        builder.end();
        break;
    }
  }
}

bool setError(Status* status, int32_t code, const char* errorConstant, const SourceLocation& where,
              const ErrorDetails& details) {
  // Must come first: it clears the old payload, and a refusal keeps the earlier error's members.
  if (!zuerr_setCode(status, code)) return false;
  StatusJsonBuilder builder(status);
  if (errorConstant) builder.addString(members::kErrorConstant, errorConstant);
  builder.addSourceLocation(where);
  details.writeTo(builder);
  // True even if members were lost, since the code is set.
  return true;
}

void throwError(int32_t code, const char* errorConstant, const SourceLocation& where,
                const ErrorDetails& details) {
  Exception error;
  setError(error.status(), code, errorConstant, where, details);
  throw error;
}

void throwStatus(Status* status) {
  Exception error;
  zuerr_mergeStatus(error.status(), status, nullptr);
  throw error;
}

}  // namespace zuerr
