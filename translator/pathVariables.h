// The path variables of the translator's settings: "$name/" in a path is
// replaced by the variable's value. The variables are "_zuShared32Dir" and
// "_zuSharedDir" (the shared directory), "_commonAppDataDir" and "_tempDir"
// (TMPDIR, else /tmp).
#pragma once

#include <string>

#include "status/status.h"

namespace zuxlator {

// The longest text an expansion may produce, and how many substitutions it
// may make: a value can hold "$" again (TMPDIR is the environment's), and an
// expansion that feeds itself must still end.
constexpr std::size_t kMaxExpandedPath = 4095;
constexpr int kMaxPathSubstitutions = 32;

// The value of a path variable; "" for a name that is none.
void lookupPathVariable(const char* name, std::string& out, zuerr::Status* status);

// Replaces every "$name" that a "/" ends by the variable's value, scanning
// again from the start after each replacement. A "$" without a "/" after it,
// or an expansion past the bounds above, is -52005.
void expandPath(const char* path, std::string& out, zuerr::Status* status);

}  // namespace zuxlator
