// The commands the README gives a user on a fresh machine, run as the user
// types them, on the build tree this test belongs to: the demo through the
// installed daemon, with its default route and with one it is given, the
// generated-client demo, and the daemon alone with a client routing against
// it. The scripts use the daemon's own socket names, so each test runs them
// in a network namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <thrift/TOutput.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "serviceNames.h"
#include "support/daemonProcess.h"

namespace {

using zusarn_test::DaemonProcess;
using zusarn_test::ProcessEnd;

// A build tree that is already built only checks that it is.
constexpr std::chrono::milliseconds kBound{90000};

// A script of scripts/ with the test's own build tree, leading a process
// group of its own so that whatever it starts can be told from the rest.
DaemonProcess::Options script(const std::string& name, std::vector<std::string> arguments) {
  DaemonProcess::Options options;
  options.executable = std::string(ZUSARN_SOURCE_DIR) + "/scripts/" + name;
  options.arguments = std::move(arguments);
  options.environment = {"ZUSARN_BUILD_DIR=" ZUSARN_BINARY_DIR};
  options.beforeExec = [] { return setpgid(0, 0) == 0; };
  return options;
}

bool daemonAnswers() {
  try {
    apache::thrift::transport::TSocket socket(zusarn::getServiceName());
    socket.open();
    return true;
  } catch (const apache::thrift::TException&) {
    return false;
  }
}

class ReadmeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ZUSARN_SANITIZED) {
      GTEST_SKIP() << "the demo builds a program that a sanitizer build's library cannot serve";
    }
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
    if (!zusarn_test::enterPrivateNetworkNamespace()) {
      GTEST_SKIP() << "cannot enter a network namespace of its own (" << std::strerror(errno)
                   << "); the scripts' daemons would meet any daemon of the machine";
    }
  }
};

TEST_F(ReadmeCommands, EachDemoRoutesAndStopsItsDaemon) {
  struct Case {
    const char* script;
    std::vector<std::string> arguments;
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {"demo",
       {},
       {"routable devices: PXIChassis1 PXI1Slot2 PXI1Slot3 PXI1Slot4\n",
        "route 1 from /PXI1Slot2/PFI0 to /PXI1Slot3/AI/StartTrigger runs through\n"
        "  device PXI1Slot2: PFI0 PXI_Trig0\n"
        "  device PXIChassis1: PXI_Trig0\n"
        "  device PXI1Slot3: PXI_Trig0 AI/StartTrigger\n"
        "route 1 taken down\n"}},
      {"demo",
       {"/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger"},
       {"route 1 from /PXI1Slot4/PFI0 to /PXI1Slot4/AO/StartTrigger runs through\n"
        "  device PXI1Slot4: PFI0 AO/StartTrigger\n"
        "route 1 taken down\n"}},
      {"demo-generated",
       {},
       {"Routable devices:\n  PXIChassis1\n  PXI1Slot2\n  PXI1Slot3\n  PXI1Slot4\n",
        "Route /PXI1Slot2/PFI0 -> /PXI1Slot3/AI/StartTrigger\n"
        "  calculated, ticket 1\n  reserved\n  programmed, through:\n"
        "    PXI1Slot2: PFI0 PXI_Trig0\n"
        "    PXIChassis1: PXI_Trig0\n"
        "    PXI1Slot3: PXI_Trig0 AI/StartTrigger\n"
        "  unprogrammed, unreserved and destroyed\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + (c.arguments.empty() ? std::string() : " " + c.arguments[0]));
    DaemonProcess run(script(c.script, c.arguments));
    const auto end = run.waitForEnd(kBound);
    const pid_t group = run.pid();
    // Still running (leader alive) or left behind (members alive): the group
    // id is in use, so the signal reaches only what the script started.
    const bool leftBehind = kill(-group, 0) == 0;
    if (leftBehind) kill(-group, SIGKILL);
    EXPECT_EQ(end, ProcessEnd::exitedWith(0)) << run.standardError();
    EXPECT_FALSE(leftBehind) << "the daemon outlived the script";
    const std::string printed = run.standardOutput();
    for (const std::string& text : c.printed) {
      EXPECT_NE(printed.find(text), std::string::npos) << text << "\nin:\n" << printed;
    }
    EXPECT_FALSE(daemonAnswers());
  }
}

TEST_F(ReadmeCommands, RunDaemonServesTheExampleSystemToAClient) {
  DaemonProcess help(script("run-daemon", {"--help"}));
  EXPECT_EQ(help.waitForEnd(kBound), ProcessEnd::exitedWith(0)) << help.standardError();
  EXPECT_NE(help.standardOutput().find("Usage: zusarn [OPTIONS]\n"), std::string::npos)
      << help.standardOutput();

  DaemonProcess daemon(script("run-daemon", {}));
  ASSERT_TRUE(zusarn_test::waitUntil(daemonAnswers, kBound)) << daemon.standardError();
  DaemonProcess::Options clientOptions;
  clientOptions.executable = ZUSARN_BINARY_DIR "/examples/route-demo";
  DaemonProcess client(clientOptions);
  EXPECT_EQ(client.waitForEnd(kBound), ProcessEnd::exitedWith(0)) << client.standardError();
  EXPECT_NE(client.standardOutput().find("    PXI1Slot3: PXI_Trig0 AI/StartTrigger\n"
                                         "  unprogrammed, unreserved and destroyed\n"),
            std::string::npos)
      << client.standardOutput();

  // The script became the daemon: the signal reaches it as Ctrl-C would.
  ASSERT_TRUE(daemon.sendSignal(SIGINT));
  EXPECT_EQ(daemon.waitForEnd(kBound), ProcessEnd::killedBy(SIGINT));
  EXPECT_EQ(daemon.standardError(), "");
}

}  // namespace
