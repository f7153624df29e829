// Arbitrary description files through the reader: the first four bytes are
// the code asked for, the rest the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gxErrorsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size <= 4) return 0;
  int32_t code;
  std::memcpy(&code, data, sizeof code);
  std::FILE* file = ::fmemopen(const_cast<uint8_t*>(data + 4), size - 4, "r");
  if (!file) return 0;
  zuerr_Status status = ZUERR_STATUS_INIT;
  zukpl::String out;
  zuxlator::parseStatusExplanationStream(file, code, out, &status);
  std::fclose(file);
  if (status.code < 0 && !out.empty()) std::abort();
  status.reallocate(&status, 0);
  return 0;
}
