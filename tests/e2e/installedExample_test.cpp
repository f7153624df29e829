// What a user gets from `cmake --install`: everything lands under the prefix
// it is given, and the example C program compiled with nothing but the
// installed header, library and pkg-config file runs against the installed
// daemon, which finds the installed example system by itself (not in a
// sanitizer build). Each install is staged under a temporary DESTDIR, so that
// nothing lands outside it even when a rule would write outside the prefix.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/daemonProcess.h"
#include "support/tempTree.h"

namespace {

using zusarn_test::DaemonProcess;
using zusarn_test::ProcessEnd;

// Applies to each waitForEnd separately, so the two waits at the end of the test can add up to two
// minutes; the shell commands run without a limit.
constexpr std::chrono::milliseconds kBound{60000};

// stat follows symbolic links, so a library name whose link leads nowhere counts as missing.
bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Runs a command line through the shell; its exit code, with output kept.
int runShell(const std::string& command, std::string& output) {
  output.clear();
  // popen hands over standard output only, so the redirection brings error messages into the same
  // text. In a list such as "export ...; cc ..." it binds to the last command, whose exit code is
  // also the one returned.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // The loop has read to end of file by now, so the command cannot be stuck on a full pipe. pclose
  // gives a wait status, not an exit code: exit code 2 arrives as 512. Death by a signal becomes
  // -1.
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds for text without a single quote in it, which would end the quoting early.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

bool isUnder(const std::string& path, const std::string& directory) {
  return path.compare(0, directory.size() + 1, directory + "/") == 0;
}

// Every file and link the staged install made, as paths without the stage.
std::vector<std::string> stagedFiles(const std::string& stage) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(stage)) {
    if (!entry.is_directory() || entry.is_symlink()) {
      files.push_back(entry.path().string().substr(stage.size()));
    }
  }
  return files;
}

struct Prefix {
  const char* label;
  // Empty: a fresh directory of the test's own.
  const char* path;
};

void PrintTo(const Prefix& prefix, std::ostream* out) { *out << prefix.label; }

class InstalledPrefix : public ::testing::TestWithParam<Prefix> {};

TEST_P(InstalledPrefix, StaysInsideItsPrefixAndTheExampleRoutesThroughTheInstalledDaemon) {
  const zusarn_test::TempTree tree;
  const std::string& root = tree.root();
  const std::string stage = root + "/stage";
  const std::string prefix = *GetParam().path ? GetParam().path : root + "/prefix";
  const std::string installed = stage + prefix;
  std::string output;
  ASSERT_EQ(runShell("DESTDIR=" + quoted(stage) + " " + quoted(CMAKE_COMMAND) + " --install " +
                         quoted(ZUSARN_BINARY_DIR) + " --prefix " + quoted(prefix),
                     output),
            0)
      << output;
  std::ifstream manifest(std::string(ZUSARN_BINARY_DIR) + "/install_manifest.txt");
  std::vector<std::string> listed;
  for (std::string line; std::getline(manifest, line);) listed.push_back(line);
  EXPECT_FALSE(listed.empty());
  for (const std::string& path : listed) EXPECT_TRUE(isUnder(path, prefix)) << path;
  for (const std::string& path : stagedFiles(stage)) EXPECT_TRUE(isUnder(path, prefix)) << path;
  for (const char* file :
       {"/bin/zusarn", "/include/zusarnapi.h", "/lib/libzusarnapi.so.1", "/lib/libzusysapi.so.1",
        "/lib/libsimra3.so", "/lib/pkgconfig/zusarnapi.pc", "/" INSTALLED_SYSTEM}) {
    EXPECT_TRUE(exists(installed + file)) << file;
  }

  if (ZUSARN_SANITIZED) {
    GTEST_SKIP() << "a sanitizer build's library needs its runtime in the program";
  }
  if (!zusarn_test::enterPrivateNetworkNamespace()) {
    GTEST_SKIP() << "cannot enter a network namespace of its own (" << std::strerror(errno) << ")";
  }
  const std::string program = root + "/route-info";
  ASSERT_EQ(runShell("export PKG_CONFIG_PATH=" + quoted(installed + "/lib/pkgconfig") + "; " +
                         quoted(C_COMPILER) + " " +
                         quoted(std::string(ZUSARN_SOURCE_DIR) + "/examples/route-info.c") + " $(" +
                         quoted(PKG_CONFIG) + " --cflags --libs zusarnapi) -o " + quoted(program),
                     output),
            0)
      << output;

  // Nothing names the system: the installed libraries find their own copy.
  DaemonProcess::Options daemonOptions;
  daemonOptions.executable = installed + "/bin/zusarn";
  daemonOptions.environment = {"ZUSYSAPI_SYSTEM_FILE=", "ZUSARN_SIMPXI_SYSTEM="};
  DaemonProcess daemon(daemonOptions);

  DaemonProcess::Options exampleOptions;
  exampleOptions.executable = program;
  exampleOptions.environment = {"LD_LIBRARY_PATH=" + installed + "/lib"};
  DaemonProcess example(exampleOptions);
  EXPECT_EQ(example.waitForEnd(kBound), ProcessEnd::exitedWith(0)) << example.standardError();
  const std::string printed = example.standardOutput();
  EXPECT_NE(printed.find("routable devices: PXIChassis1 PXI1Slot2 PXI1Slot3"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("  device PXI1Slot2: PFI0"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  device PXI1Slot3:"), std::string::npos) << printed;
  EXPECT_NE(printed.find("taken down"), std::string::npos) << printed;

  daemon.sendSignal(SIGTERM);
  EXPECT_EQ(daemon.waitForEnd(kBound), ProcessEnd::killedBy(SIGTERM));
  EXPECT_EQ(daemon.standardError(), "");
}

// A user's own prefix, and the root install's usual one.
INSTANTIATE_TEST_SUITE_P(Prefixes, InstalledPrefix,
                         ::testing::Values(Prefix{"OfItsOwn", ""},
                                           Prefix{"UsrLocal", "/usr/local"}),
                         [](const ::testing::TestParamInfo<Prefix>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
