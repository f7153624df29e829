// Splits the input into two names and checks the comparison against a plain
// fold-then-compare of both sides: no read past either range, antisymmetric,
// reflexive and consistent with foldCase.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "text/caseFolding.h"
#include "text/utf8Compare.h"

namespace {

std::vector<std::uint32_t> foldAll(const std::vector<char>& text) {
  std::vector<std::uint32_t> folded;
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  while (cursor < end) {
    const char* before = cursor;
    std::uint32_t out[zuwlk::kMaxFoldedLength];
    const std::size_t count = zuwlk::foldCase(zuwlk::decodeUtf8(cursor, end), out);
    if (cursor <= before || cursor > end || cursor - before > 4 || count < 1 ||
        count > zuwlk::kMaxFoldedLength) {
      std::abort();
    }
    folded.insert(folded.end(), out, out + count);
  }
  return folded;
}

int compare(const std::vector<char>& a, const std::vector<char>& b) {
  return zuwlk::compareUtf8NoCase(a.data(), a.data() + a.size(), b.data(), b.data() + b.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t split = data[0] % size;
  // Separate exact-size allocations, so that an overrun of either is caught.
  const std::vector<char> a(data + 1, data + 1 + split);
  const std::vector<char> b(data + 1 + split, data + size);

  const int forward = compare(a, b);
  const int backward = compare(b, a);
  if (forward < -1 || forward > 1 || backward != -forward) {
    std::abort();
  }
  if (compare(a, a) != 0 || compare(b, b) != 0) {
    std::abort();
  }
  const std::vector<std::uint32_t> foldedA = foldAll(a);
  const std::vector<std::uint32_t> foldedB = foldAll(b);
  const int expected = foldedA < foldedB ? -1 : (foldedB < foldedA ? 1 : 0);
  if (forward != expected) {
    std::abort();
  }
  return 0;
}
