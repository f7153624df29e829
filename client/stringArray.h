// The one-block string array that zusarnapi_getRoutableDevices hands out:
// n + 1 pointers (the last NULL), then the n texts with their NULs, packed.
// The caller frees the whole block with free().
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zusarn {
namespace client {

// a + b, throwing std::overflow_error when the sum does not fit.
size_t addSizes(size_t a, size_t b);

// Bytes of the block for these names; std::overflow_error when they do not fit.
size_t stringArrayBlockSize(const std::vector<std::string>& names);

// The block from allocate (malloc's signature); std::bad_alloc when it fails.
char** buildStringArray(const std::vector<std::string>& names, void* (*allocate)(size_t));

}  // namespace client
}  // namespace zusarn
