// The daemon binary run as a real process: its command line, the signals that
// end it, and its detached mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemonProcess.h"
#include "support/uniqueName.h"

#if defined(__SANITIZE_THREAD__)
#define ZUSARN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZUSARN_THREAD_SANITIZER 1
#endif
#endif

// ThreadSanitizer defers a signal until the receiving thread passes through
// one of its wrappers again, and now and then never delivers it to a thread
// that stays blocked; a daemon built with it cannot be stopped reliably by a
// signal. The signal path's concurrency is checked in-process instead.
#ifdef ZUSARN_THREAD_SANITIZER
#define SKIP_WHERE_SIGNALS_ARE_UNRELIABLE() \
  GTEST_SKIP() << "ThreadSanitizer's deferred signal delivery loses signals"
#else
#define SKIP_WHERE_SIGNALS_ARE_UNRELIABLE() \
  do {                                      \
  } while (false)
#endif

namespace {

using zusarn_test::DaemonProcess;
using zusarn_test::ProcessEnd;

const std::string kDaemon = ZUSARN_DAEMON_PATH;
const std::string kUsage =
    "Usage: zusarn [OPTIONS]\n"
    "  -d, --daemon   use daemon(3) to run in the background\n"
    "  -h, --help     display this help and exit\n";

// Generous: sanitizer builds start slowly, and a hang must still fail the test.
constexpr std::chrono::milliseconds kBound{20000};

// Every daemon of this process binds the machine-wide socket names; in a
// network namespace of the process's own, no other daemon can hold them. Where
// the system refuses one, the tests run as before.
const bool kInPrivateNetwork = zusarn_test::enterPrivateNetworkNamespace();

std::string tryHelp(const std::string& argv0) {
  return "Try `" + argv0 + " --help' for more information.\n";
}

std::string readLink(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
  return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

DaemonProcess::Options daemonWith(std::vector<std::string> arguments) {
  DaemonProcess::Options options;
  options.executable = kDaemon;
  options.arguments = std::move(arguments);
  return options;
}

// Past option parsing (the handler is installed) and initialisation (the
// signal thread has been started), and settled: every thread waits.
bool serving(pid_t pid) {
  return zusarn_test::catchesSignal(pid, SIGINT) && zusarn_test::catchesSignal(pid, SIGTERM) &&
         zusarn_test::threadCount(pid) >= 2 && zusarn_test::allThreadsSleeping(pid);
}

std::string canonicalPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  const std::string result = resolved != nullptr ? resolved : path;
  std::free(resolved);
  return result;
}

// A foreground daemon that has started serving.
void startServing(DaemonProcess& daemon) {
  ASSERT_TRUE(zusarn_test::waitUntil([&] { return serving(daemon.pid()); }, kBound))
      << "daemon did not start; stderr: " << daemon.standardError();
}

TEST(DaemonCommandLine, PrintsUsageOrOptionErrorAndExits) {
  const std::string argv0 = "./some dir/zusarn-under-test";
  struct Case {
    std::vector<std::string> arguments;
    ProcessEnd end;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, ProcessEnd::exitedWith(0), kUsage, ""},
      {{"--help"}, ProcessEnd::exitedWith(0), kUsage, ""},
      // -h wins over -d in either order, before anything detaches.
      {{"-d", "-h"}, ProcessEnd::exitedWith(0), kUsage, ""},
      {{"-h", "-d"}, ProcessEnd::exitedWith(0), kUsage, ""},
      {{"--daemon", "--help"}, ProcessEnd::exitedWith(0), kUsage, ""},
      {{"-dh"}, ProcessEnd::exitedWith(0), kUsage, ""},
      {{"-h", "-x"}, ProcessEnd::exitedWith(0), kUsage, ""},
      {{"-x"}, ProcessEnd::exitedWith(1), "", argv0 + ": invalid option -- 'x'\n" + tryHelp(argv0)},
      {{"-x", "-h"},
       ProcessEnd::exitedWith(1),
       "",
       argv0 + ": invalid option -- 'x'\n" + tryHelp(argv0)},
      {{"-dx"},
       ProcessEnd::exitedWith(1),
       "",
       argv0 + ": invalid option -- 'x'\n" + tryHelp(argv0)},
      {{"--bogus"},
       ProcessEnd::exitedWith(1),
       "",
       argv0 + ": unrecognized option '--bogus'\n" + tryHelp(argv0)},
      {{"--help=yes"},
       ProcessEnd::exitedWith(1),
       "",
       argv0 + ": option '--help' doesn't allow an argument\n" + tryHelp(argv0)},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& argument : c.arguments) joined += argument + " ";
    SCOPED_TRACE(joined);
    DaemonProcess::Options options = daemonWith(c.arguments);
    options.argv0 = argv0;
    DaemonProcess daemon(options);
    const auto end = daemon.waitForEnd(kBound);
    ASSERT_TRUE(end.has_value()) << "still running";
    EXPECT_EQ(*end, c.end);
    EXPECT_EQ(daemon.standardOutput(), c.out);
    EXPECT_EQ(daemon.standardError(), c.err);
  }
}

TEST(DaemonSignals, EndsByTheSignalReceived) {
  SKIP_WHERE_SIGNALS_ARE_UNRELIABLE();
  struct Case {
    std::vector<std::string> arguments;
    int signal;
  };
  const Case cases[] = {
      {{}, SIGTERM},
      {{}, SIGINT},
      // Arguments that are not options are ignored.
      {{"stray", "-v", "arguments"}, SIGTERM},
      {{"--", "-v"}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal) + std::string(" after ") +
                 ::testing::PrintToString(c.arguments));
    DaemonProcess daemon(daemonWith(c.arguments));
    startServing(daemon);
    ASSERT_FALSE(daemon.waitForEnd(std::chrono::milliseconds(0)).has_value());
    ASSERT_TRUE(daemon.sendSignal(c.signal));
    const auto end = daemon.waitForEnd(kBound);
    ASSERT_TRUE(end.has_value()) << "still running";
    EXPECT_EQ(*end, ProcessEnd::killedBy(c.signal));
    EXPECT_EQ(daemon.standardOutput(), "");
    EXPECT_EQ(daemon.standardError(), "");
  }
}

// Signals sent back to back may be handled on different threads at once; the
// daemon must still end by one of them, never with an exit code or a hang,
// however many stop bytes pile up in the pipe.
TEST(DaemonSignals, BurstOfSignalsEndsByOneOfThem) {
  SKIP_WHERE_SIGNALS_ARE_UNRELIABLE();
  std::vector<int> alternating;
  for (int i = 0; i < 500; ++i) alternating.push_back(i % 2 == 0 ? SIGINT : SIGTERM);
  const std::vector<int> bursts[] = {
      {SIGINT, SIGTERM},
      {SIGTERM, SIGINT},
      {SIGTERM, SIGTERM, SIGTERM},
      alternating,
  };
  for (const std::vector<int>& burst : bursts) {
    SCOPED_TRACE(std::to_string(burst.size()) + " signals, first " + strsignal(burst.front()));
    DaemonProcess daemon(daemonWith({}));
    startServing(daemon);
    for (const int signal : burst) {
      // The process may already have ended by an earlier one.
      if (!daemon.sendSignal(signal)) break;
    }
    const auto end = daemon.waitForEnd(kBound);
    ASSERT_TRUE(end.has_value()) << "still running";
    EXPECT_FALSE(end->exited) << *end;
    EXPECT_TRUE(end->signal == SIGINT || end->signal == SIGTERM) << *end;
    EXPECT_EQ(daemon.standardError(), "");
  }
}

// A signal that lands while the daemon is still starting (handler installed,
// the wait not yet begun) must not be lost.
TEST(DaemonSignals, SignalDuringStartUpIsNotLost) {
  SKIP_WHERE_SIGNALS_ARE_UNRELIABLE();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int signal = round % 2 == 0 ? SIGTERM : SIGINT;
    DaemonProcess daemon(daemonWith({}));
    ASSERT_TRUE(zusarn_test::waitUntil(
        [&] {
          return zusarn_test::catchesSignal(daemon.pid(), signal) ||
                 daemon.waitForEnd({}).has_value();
        },
        kBound));
    ASSERT_TRUE(daemon.sendSignal(signal));
    const auto end = daemon.waitForEnd(kBound);
    ASSERT_TRUE(end.has_value()) << "signal lost: still running";
    EXPECT_EQ(*end, ProcessEnd::killedBy(signal));
  }
}

// The self-pipe must not leak into programs the daemon or its plug-ins start,
// and the handler must never block on it.
TEST(DaemonSignals, SelfPipeIsCloseOnExecAndHandlerSideNonBlocking) {
  SKIP_WHERE_SIGNALS_ARE_UNRELIABLE();
  DaemonProcess daemon(daemonWith({}));
  startServing(daemon);
  const std::string fdDirectory = "/proc/" + std::to_string(daemon.pid()) + "/fd/";
  struct PipeEnd {
    int fd;
    long flags;
  };
  std::vector<PipeEnd> ends;
  std::string inode;
  for (int fd = 3; fd < 64; ++fd) {
    const std::string target = readLink(fdDirectory + std::to_string(fd));
    if (target.compare(0, 5, "pipe:") != 0) continue;
    std::ifstream info("/proc/" + std::to_string(daemon.pid()) + "/fdinfo/" + std::to_string(fd));
    std::string line;
    long flags = -1;
    while (std::getline(info, line)) {
      if (line.compare(0, 6, "flags:") == 0) flags = std::strtol(line.c_str() + 6, nullptr, 8);
    }
    ends.push_back({fd, flags});
    if (inode.empty()) inode = target;
    EXPECT_EQ(target, inode) << "more than one pipe";
  }
  ASSERT_EQ(ends.size(), 2u);
  for (const PipeEnd& end : ends) {
    SCOPED_TRACE("fd " + std::to_string(end.fd));
    EXPECT_NE(end.flags & O_CLOEXEC, 0);
    const bool writeEnd = (end.flags & O_ACCMODE) == O_WRONLY;
    EXPECT_EQ((end.flags & O_NONBLOCK) != 0, writeEnd) << "only the handler's end is non-blocking";
  }
  EXPECT_NE(ends[0].flags & O_ACCMODE, ends[1].flags & O_ACCMODE);
  ASSERT_TRUE(daemon.sendSignal(SIGTERM));
  const auto end = daemon.waitForEnd(kBound);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, ProcessEnd::killedBy(SIGTERM));
}

// Without a thread for the signal handling the daemon cannot run: it tears
// down what it built and reports failure, without hanging.
TEST(DaemonFailure, ThreadStartFailureExitsWithOneWithoutHanging) {
#ifdef ZUSARN_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer cannot map its shadow under the huge stack limit";
#endif
  DaemonProcess::Options options = daemonWith({});
  // New threads take their default stack size from this limit; a stack larger
  // than the machine's memory cannot be mapped, so thread creation fails.
  const rlim_t hugeStack = rlim_t{1} << 46;
  rlimit current;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &current), 0);
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < hugeStack) {
    GTEST_SKIP() << "stack limit cannot be raised";
  }
  options.limits.push_back({RLIMIT_STACK, rlimit{hugeStack, current.rlim_max}});
  DaemonProcess daemon(options);
  const auto end = daemon.waitForEnd(kBound);
  ASSERT_TRUE(end.has_value()) << "teardown hangs";
  EXPECT_EQ(*end, ProcessEnd::exitedWith(1));
  EXPECT_EQ(daemon.standardOutput(), "");
  EXPECT_EQ(daemon.standardError(), "");
}

class DetachedDaemon : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WHERE_SIGNALS_ARE_UNRELIABLE(); }
  void TearDown() override { zusarn_test::killProcessesWithArgument(marker_); }

  // Starts "<argv0> <arguments> <marker>"; the starting process must end with
  // 0 and a detached daemon re-executed as "<argv0> <expected> <marker>" must
  // be serving. Returns its pid, or -1.
  pid_t startDetached(DaemonProcess::Options options, std::vector<std::string> expected) {
    options.arguments.push_back(marker_);
    expected.insert(expected.begin(), options.argv0.empty() ? options.executable : options.argv0);
    expected.push_back(marker_);
    DaemonProcess starter(options);
    const auto end = starter.waitForEnd(kBound);
    EXPECT_TRUE(end.has_value()) << "starting process did not return";
    if (!end) return -1;
    EXPECT_EQ(*end, ProcessEnd::exitedWith(0));
    EXPECT_EQ(starter.standardOutput(), "");
    EXPECT_EQ(starter.standardError(), "");
    pid_t found = -1;
    const bool appeared = zusarn_test::waitUntil(
        [&] {
          for (const pid_t pid : zusarn_test::findProcessesWithArgument(marker_)) {
            if (zusarn_test::processArguments(pid) == expected && serving(pid)) {
              found = pid;
              return true;
            }
          }
          return false;
        },
        kBound);
    EXPECT_TRUE(appeared) << "no detached daemon running as " << ::testing::PrintToString(expected);
    if (!appeared) return -1;
    EXPECT_NE(found, starter.pid());
    EXPECT_NE(zusarn_test::parentProcess(found), getpid()) << "still a child of the test";
    EXPECT_EQ(readLink("/proc/" + std::to_string(found) + "/exe"), canonicalPath(kDaemon));
    EXPECT_EQ(readLink("/proc/" + std::to_string(found) + "/cwd"), "/");
    EXPECT_EQ(readLink("/proc/" + std::to_string(found) + "/fd/1"), "/dev/null");
    EXPECT_EQ(readLink("/proc/" + std::to_string(found) + "/fd/2"), "/dev/null");
    return found;
  }

  void expectEndsBySigterm(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(zusarn_test::waitUntil([&] { return zusarn_test::processEnded(pid); }, kBound))
        << "detached daemon ignores SIGTERM";
  }

  const std::string marker_ = zusarn_test::uniqueName("zusarn-e2e-detached");
};

TEST_F(DetachedDaemon, ReExecutesWithTheArgumentsAfterTheOptions) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> reExecutedWith;
  };
  const Case cases[] = {
      {{"-d"}, {}},
      {{"--daemon", "a", "b"}, {"a", "b"}},
      // The marker stays, so -v reaches the new program as an argument, not an option.
      {{"-d", "--", "-v"}, {"--", "-v"}},
      {{"-d", "--"}, {}},
      {{"-d", "-d", "-", "x"}, {"-", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const pid_t pid = startDetached(daemonWith(c.arguments), c.reExecutedWith);
    if (pid <= 0) continue;
    expectEndsBySigterm(pid);
  }
}

TEST_F(DetachedDaemon, FindsTheProgramLikeExecvpFromTheRootDirectory) {
  struct Case {
    std::string argv0;
    std::vector<std::string> environment;
  };
  const Case cases[] = {
      // A bare name is looked up through PATH.
      {"zusarn", {"PATH=/nonexistent:" + directoryOf(kDaemon)}},
      // A relative path is resolved from "/", where daemon(3) left the process.
      {kDaemon.substr(1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    DaemonProcess::Options options = daemonWith({"-d"});
    options.argv0 = c.argv0;
    options.environment = c.environment;
    const pid_t pid = startDetached(options, {});
    if (pid <= 0) continue;
    expectEndsBySigterm(pid);
  }
}

}  // namespace
