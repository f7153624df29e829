// Arbitrary paths expanded under an arbitrary TMPDIR: every expansion ends,
// and one that succeeds leaves no "$" and stays within the bound once it
// has substituted anything. The bytes before the first NUL are TMPDIR, the
// rest the path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pathVariables.h"

namespace {

// putenv keeps this buffer as the environment's entry, so each input
// rewrites TMPDIR in place instead of leaving a copy behind in setenv's
// store of old values.
constexpr std::size_t kMaxValue = 8192;
char g_tempDirEntry[sizeof "TMPDIR=" + kMaxValue] = "TMPDIR=";

void setTempDir(const char* value, std::size_t length) {
  if (length > kMaxValue) length = kMaxValue;
  std::memcpy(g_tempDirEntry + 7, value, length);
  g_tempDirEntry[7 + length] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::putenv(g_tempDirEntry);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, '\0', size);
  std::string path;
  if (nul) {
    const std::size_t valueLength = static_cast<const char*>(nul) - text;
    setTempDir(text, valueLength);
    path.assign(text + valueLength + 1, size - valueLength - 1);
  } else {
    setTempDir("", 0);
    path.assign(text, size);
  }

  zuerr_Status status = ZUERR_STATUS_INIT;
  std::string expanded;
  zuxlator::expandPath(path.c_str(), expanded, &status);
  if (status.code == 0) {
    if (expanded.find('$') != std::string::npos) std::abort();
    const bool substituted = std::strchr(path.c_str(), '$') != nullptr;
    if (substituted && expanded.size() > zuxlator::kMaxExpandedPath) std::abort();
  } else if (status.code != -52005 || !status.json ||
             std::strstr(status.json, "plugin dll path invalid") == nullptr) {
    std::abort();
  }
  status.reallocate(&status, 0);
  return 0;
}
