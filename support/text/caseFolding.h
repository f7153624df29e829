// Unicode case folding of single code points over the ranges that device and
// terminal names use; every code point outside them folds to itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuwlk {

// Most code points a folded form can have.
constexpr std::size_t kMaxFoldedLength = 3;

// Writes the folded form of codePoint to out and returns its length, 1 to 3.
std::size_t foldCase(std::uint32_t codePoint, std::uint32_t out[kMaxFoldedLength]);

}  // namespace zuwlk
