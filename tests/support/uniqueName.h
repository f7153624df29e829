// Abstract socket names are shared by the whole machine: every test makes its
// own, so tests run in parallel and beside a running daemon.
#pragma once

#include <string>

namespace zusarn_test {

// "<prefix>.<pid>.<counter>.<random>", unique per call across processes.
std::string uniqueName(const std::string& prefix);

}  // namespace zusarn_test
