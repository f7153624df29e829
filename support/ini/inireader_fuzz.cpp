// Random file bytes through the reader, then every lookup the host makes:
// each section by index, its "Path", and key names taken from the input.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ini/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  IniDocument* document = ini_new(0);
  if (!document) return 0;
  // The first byte chooses the options so every parsing mode is reached.
  ini_setOptions(document, data[0] & 0x0F);
  FILE* stream = fmemopen(&bytes[0], bytes.size(), "rb");
  if (!stream) {
    ini_free(document);
    return 0;
  }
  ini_loadStream(document, stream);
  std::fclose(stream);

  std::vector<std::string> names;
  size_t start = 0;
  while (start < bytes.size() && names.size() < 64) {
    size_t end = bytes.find_first_of("=:\n\r", start);
    if (end == std::string::npos) end = bytes.size();
    names.emplace_back(bytes.c_str() + start, strnlen(bytes.c_str() + start, end - start));
    start = end + 1;
  }
  int count = ini_sectionCount(document);
  for (int i = 0; i <= count + 1; ++i) {
    char* name = nullptr;
    ini_sectionName(document, i, &name);
    if (!name) continue;
    std::string section = name;
    char* value = nullptr;
    if (ini_getString(document, section.c_str(), "Path", &value) == 1) (void)strlen(value);
    for (const std::string& key : names) {
      ini_hasKey(document, section.c_str(), key.c_str());
      if (ini_getString(document, section.c_str(), key.c_str(), &value) == 1) (void)strlen(value);
    }
  }
  ini_getString(document, nullptr, "Path", nullptr);
  ini_free(document);
  return 0;
}
