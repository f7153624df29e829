/*
 * Packs a list of strings into one allocation: buildStringArray asks stringArrayBlockSize for the
 * total, then fills it. Both must count the same layout, or the copy overruns the block.
 */
#include "stringArray.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace zusarn {
namespace client {

namespace {

const char kOverflow[] = "overflow while operating on SafeInt";

}  // namespace

size_t addSizes(size_t a, size_t b) {
  size_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error(kOverflow);
  return sum;
}

size_t stringArrayBlockSize(const std::vector<std::string>& names) {
  size_t tableBytes = 0;
  if (__builtin_mul_overflow(addSizes(names.size(), 1), sizeof(char*), &tableBytes)) {
    throw std::overflow_error(kOverflow);
  }
  // With 8-byte pointers, {"a", "bcd"} needs 3 * 8 = 24 table bytes plus 2 and 4 for the texts, 30
  // in all.
  size_t size = tableBytes;
  for (const std::string& name : names) {
    size = addSizes(size, addSizes(name.size(), 1));
  }
  return size;
}

char** buildStringArray(const std::vector<std::string>& names, void* (*allocate)(size_t)) {
  const size_t size = stringArrayBlockSize(names);
  auto* block = static_cast<char**>(allocate(size));
  if (block == nullptr) throw std::bad_alloc();
  // Texts start right behind the null entry, at byte 24 in that example.
  char* text = reinterpret_cast<char*>(block + names.size() + 1);
  for (size_t i = 0; i < names.size(); ++i) {
    block[i] = text;
    std::memcpy(text, names[i].c_str(), names[i].size() + 1);
    text += names[i].size() + 1;
  }
  block[names.size()] = nullptr;
  return block;
}

}  // namespace client
}  // namespace zusarn
