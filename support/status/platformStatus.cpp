/*
 * Writes a code and its origin into the caller's fixed-size record. The severity check comes
 * first, so a refused code changes nothing. An accepted code replaces component, file, line and
 * extra together, provided that structSize admits them.
 */
#include "status/platformStatus.h"

#include <cstring>

namespace nZUORSAS100 {

namespace {

constexpr size_t kComponentChars = sizeof(tStatus::component) - 1;  // 9
constexpr size_t kFileChars = sizeof(tStatus::file) - 1;            // 100
// Two ends of 49 plus the two dots fill exactly the 100 characters that fit before the NUL.
constexpr size_t kFileKeep = 49;

bool severityAllows(int64_t current, int64_t next) {
  if (next == 0) return false;
  if (current == 0) return true;
  return current > 0 && next < 0;
}

}  // namespace

bool tStatus::setCode(int64_t newCode, const char* componentName, const char* fileName,
                      uint64_t lineNumber) {
  if (!severityAllows(code, newCode)) return false;
  code = newCode;
  if (structSize < kFullSize) return true;

  // Clearing the whole field supplies the terminator: a nine-character strncpy and the memcpy
  // calls below write none.
  std::memset(component, 0, sizeof(component));
  if (componentName) std::strncpy(component, componentName, kComponentChars);

  std::memset(file, 0, sizeof(file));
  if (fileName) {
    size_t length = std::strlen(fileName);
    if (length <= kFileChars) {
      std::memcpy(file, fileName, length);
    } else {
      // Keep both ends of a long path: the start names the tree, the end the unit.
      std::memcpy(file, fileName, kFileKeep);
      std::memcpy(file + kFileKeep, "..", 2);
      std::memcpy(file + kFileKeep + 2, fileName + length - kFileKeep, kFileKeep);
    }
  }
  line = lineNumber;
  extra = 0;
  return true;
}

}  // namespace nZUORSAS100
