// A private temporary directory tree for a test, removed with everything in
// it when the object goes.
#pragma once

#include <string>

namespace zusarn_test {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // root/relative
  std::string path(const std::string& relative) const;

  // Each creates missing parent directories and returns the full path.
  std::string write(const std::string& relative, const std::string& content) const;
  std::string mkdir(const std::string& relative) const;
  std::string symlink(const std::string& relative, const std::string& target) const;

 private:
  std::string root_;
};

}  // namespace zusarn_test
