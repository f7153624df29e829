/*
 * Expands path variables in place: the scan walks the text, looks each "$name" up in a table of
 * fill functions, and restarts after a substitution so that variables inside a value expand too. A
 * refused path is reported through the caller's status with the text attached.
 */
#include "pathVariables.h"

#include <cstdlib>
#include <cstring>

#include "paths/stdpath_util.h"
#include "status/throwError.h"

namespace zuxlator {
namespace {

constexpr zuerr::Unit kExpandUnit{"zuxlatormgr", ZU_COMPONENT};
constexpr int32_t kExpandLine = 75;
constexpr const char* kInvalidPathText = "plugin dll path invalid";
constexpr const char* kCommonAppDataDir = "/var/local/quorvel";
constexpr const char* kDefaultTempDir = "/tmp";

void sharedDir(std::string& out, zuerr::Status* status) { zudorn_sharedDir(out, status); }

void commonAppDataDir(std::string& out, zuerr::Status*) { out = kCommonAppDataDir; }

// secure_getenv: a set-user-id program must not take its paths from the
// environment of whoever started it.
void tempDir(std::string& out, zuerr::Status*) {
  const char* value = secure_getenv("TMPDIR");
  out = value ? value : kDefaultTempDir;
}

struct PathVariable {
  const char* name;
  void (*fill)(std::string& out, zuerr::Status* status);
};

const PathVariable kPathVariables[] = {{"_zuShared32Dir", sharedDir},
                                       {"_zuSharedDir", sharedDir},
                                       {"_commonAppDataDir", commonAppDataDir},
                                       {"_tempDir", tempDir}};

void refusePath(const std::string& text, zuerr::Status* status) {
  zuerr::setError(status, zuerr::errors::kZuorsaInvalidParameter, kExpandUnit.at(kExpandLine),
                  zuerr::ErrorDetails()
                      .open("zuxlator_debug")
                      .text("zuxlatordll", kInvalidPathText)
                      .text("dllPath", text));
}

}  // namespace

void lookupPathVariable(const char* name, std::string& out, zuerr::Status* status) {
  // Cleared first so that an unknown name yields "", which makes expandPath drop the variable from
  // the path.
  out.clear();
  for (const PathVariable& variable : kPathVariables) {
    if (std::strcmp(variable.name, name) == 0) {
      variable.fill(out, status);
      return;
    }
  }
}

void expandPath(const char* path, std::string& out, zuerr::Status* status) {
  out.assign(path);
  int substitutions = 0;
  std::string name;
  std::string value;
  for (std::size_t i = 0; i < out.size();) {
    if (out[i] != '$') {
      ++i;
      continue;
    }
    const std::size_t slash = out.find('/', i + 1);
    if (slash == std::string::npos) {
      // Reported before the cut, so the status carries the whole text while out keeps only what
      // stood before the "$".
      refusePath(out, status);
      out.erase(i);
      return;
    }
    name.assign(out, i + 1, slash - i - 1);
    lookupPathVariable(name.c_str(), value, status);
    // Only a negative code stops the expansion; out then still holds the unreplaced variable.
    if (status->code < 0) return;
    // Worked out before replacing, so an expansion past the bound is never carried out. With /tmp,
    // "$_tempDir/a" gives 11 - 9 + 4 = 6, the length of "/tmp/a".
    const std::size_t expanded = out.size() - (slash - i) + value.size();
    if (++substitutions > kMaxPathSubstitutions || expanded > kMaxExpandedPath) {
      refusePath(out, status);
      return;
    }
    out.replace(i, slash - i, value);
    i = 0;
  }
}

}  // namespace zuxlator
