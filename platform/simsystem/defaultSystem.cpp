/*
 * Derives a candidate path from where the dynamic loader says this code was loaded, and falls back
 * to the caller's directory unless a regular file is there.
 */
#include "defaultSystem.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace zusarn {
namespace simsystem {

namespace {

constexpr const char* kSystemBelowDataDir = "/zusarn/systems/pxi-chassis.json";

}  // namespace

std::string installedSystemPath() {
  Dl_info info{};
  // Any address of this code names the shared object it was linked into.
  if (dladdr(reinterpret_cast<void*>(&installedSystemPath), &info) == 0 ||
      info.dli_fname == nullptr) {
    return std::string();
  }
  const std::string library = info.dli_fname;
  const size_t slash = library.rfind('/');
  if (slash == std::string::npos) return std::string();
  // Keeping the slash turns /opt/lib/libx.so into /opt/lib/, so the relative data directory can
  // follow directly.
  return library.substr(0, slash + 1) + ZUSARN_DATADIR_FROM_LIBDIR + kSystemBelowDataDir;
}

std::string defaultSystemPath(const std::string& sharedDirectory) {
  const std::string installed = installedSystemPath();
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts.
  if (!installed.empty() && stat(installed.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    return installed;
  }
  return sharedDirectory + kSystemBelowDataDir;
}

}  // namespace simsystem
}  // namespace zusarn
