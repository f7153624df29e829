/*
 * Builds names from a prefix, the process id, an atomic per-process counter and a random salt
 * drawn once per process.
 */
#include "support/uniqueName.h"

#include <unistd.h>

#include <atomic>
#include <random>

namespace zusarn_test {

std::string uniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  return prefix + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + "." +
         std::to_string(salt);
}

}  // namespace zusarn_test
