// Checks of a status: its payload as text and the shape of its buffer, for
// the tests of everything that fills statuses.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "status/ownedStatus.h"
#include "status/status.h"

namespace zuerr_testing {

// A status that frees its payload when the test ends.
using OwnedStatus = zuerr::OwnedStatus;

inline const char* kNoPayload = "<no payload>";

inline std::string payloadOf(const zuerr::Status& status) {
  return status.json ? std::string(status.json) : std::string(kNoPayload);
}

// Text, NUL fill to the last byte, guard 'J' there.
inline ::testing::AssertionResult holdsValidBuffer(const zuerr::Status& status) {
  if (!status.json) {
    if (status.capacity == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "capacity " << status.capacity << " without buffer";
  }
  if (status.capacity < 2) return ::testing::AssertionFailure() << "capacity below 2";
  if (status.json[status.capacity - 1] != 'J') return ::testing::AssertionFailure() << "no guard";
  size_t length = strnlen(status.json, status.capacity - 1);
  if (length == status.capacity - 1) return ::testing::AssertionFailure() << "unterminated";
  for (size_t i = length; i < status.capacity - 1; ++i) {
    if (status.json[i] != '\0') {
      return ::testing::AssertionFailure() << "byte " << i << " after the text is not NUL";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zuerr_testing
