// What a user gets from `cmake --install`: the example C program compiled
// with nothing but the installed header, library and pkg-config file, run
// against the installed daemon on the installed example system. The install
// is staged under a temporary DESTDIR, so that nothing lands outside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/daemonProcess.h"
#include "support/uniqueName.h"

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

TEST(InstalledPrefix, TheExampleBuildsWithPkgConfigAndRoutesThroughTheInstalledDaemon) {
  if (ZUSARN_SANITIZED) {
    GTEST_SKIP() << "a sanitizer build's library needs its runtime in the program";
  }
  if (!zusarn_test::enterPrivateNetworkNamespace()) {
    GTEST_SKIP() << "cannot enter a network namespace of its own (" << std::strerror(errno) << ")";
  }
  const std::string root = "/tmp/" + zusarn_test::uniqueName("zusarnapi-install");
  const std::string stage = root + "/stage";
  const std::string prefix = root + "/prefix";
  // DESTDIR is put in front of the whole prefix, so with root /tmp/x the files land in
  // /tmp/x/stage/tmp/x/prefix.
  const std::string installed = stage + prefix;
  std::string output;
  ASSERT_EQ(runShell("DESTDIR=" + quoted(stage) + " " + quoted(CMAKE_COMMAND) + " --install " +
                         quoted(ZUSARN_BINARY_DIR) + " --prefix " + quoted(prefix),
                     output),
            0)
      << output;
  for (const char* file :
       {"/bin/zusarn", "/include/zusarnapi.h", "/lib/libzusarnapi.so.1", "/lib/libzusysapi.so.1",
        "/lib/libsimra3.so", "/lib/pkgconfig/zusarnapi.pc"}) {
    EXPECT_TRUE(exists(installed + file)) << file;
  }

  const std::string program = root + "/route-info";
  ASSERT_EQ(runShell("export PKG_CONFIG_PATH=" + quoted(installed + "/lib/pkgconfig") + "; " +
                         quoted(C_COMPILER) + " " +
                         quoted(std::string(ZUSARN_SOURCE_DIR) + "/examples/route-info.c") + " $(" +
                         quoted(PKG_CONFIG) + " --cflags --libs zusarnapi) -o " + quoted(program),
                     output),
            0)
      << output;

  // The example system has an absolute install path of its own, so it is joined to the stage and
  // not to the prefix.
  const std::string system = stage + EXAMPLE_SYSTEM_FILE;
  ASSERT_TRUE(exists(system)) << system;
  DaemonProcess::Options daemonOptions;
  daemonOptions.executable = installed + "/bin/zusarn";
  daemonOptions.environment = {"ZUSYSAPI_SYSTEM_FILE=" + system, "ZUSARN_SIMPXI_SYSTEM=" + system};
  DaemonProcess daemon(daemonOptions);

  DaemonProcess::Options exampleOptions;
  exampleOptions.executable = program;
  exampleOptions.environment = {"LD_LIBRARY_PATH=" + installed + "/lib"};
  DaemonProcess example(exampleOptions);
  // A timeout yields an empty optional, which equals no ProcessEnd and so fails here too.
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
  // Comes last because both programs and their libraries are run from this tree.
  runShell("rm -rf " + quoted(root), output);
}

}  // namespace
