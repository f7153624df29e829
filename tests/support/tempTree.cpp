/*
 * Gives a test its own directory under the system's temporary path, lets it fill that with files,
 * directories and links, and deletes it in the destructor.
 */
#include "support/tempTree.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace zusarn_test {

TempTree::TempTree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zusarn-test.XXXXXX").string();
  // mkdtemp() replaces the XXXXXX in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ignored;
  // The error_code overload reports a failure without a filesystem_error, which would end the
  // program if it left a destructor.
  std::filesystem::remove_all(root_, ignored);
}

std::string TempTree::path(const std::string& relative) const { return root_ + "/" + relative; }

std::string TempTree::write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path full = path(relative);
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full.string();
}

std::string TempTree::mkdir(const std::string& relative) const {
  const std::filesystem::path full = path(relative);
  std::filesystem::create_directories(full);
  return full.string();
}

std::string TempTree::symlink(const std::string& relative, const std::string& target) const {
  const std::filesystem::path full = path(relative);
  std::filesystem::create_directories(full.parent_path());
  // target is stored as given, neither placed under root_ nor checked, so a dangling link can be
  // made.
  std::filesystem::create_symlink(target, full);
  return full.string();
}

}  // namespace zusarn_test
