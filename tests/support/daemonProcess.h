// Runs the daemon binary as a real process: arguments (argv[0] included) as
// given, standard output and error captured, signals sent, the end awaited
// with a bound. Also finds processes through /proc, for daemons that detached
// and are no longer the test's children.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace zusarn_test {

// How a process ended: an exit code, or the signal that ended it.
struct ProcessEnd {
  bool exited = false;
  int exitCode = -1;
  int signal = 0;

  static ProcessEnd exitedWith(int code) { return {true, code, 0}; }
  static ProcessEnd killedBy(int signal) { return {false, -1, signal}; }
  bool operator==(const ProcessEnd& other) const;
};
std::ostream& operator<<(std::ostream& out, const ProcessEnd& end);

class DaemonProcess {
 public:
  struct Options {
    std::string executable;
    // argv[0]; the executable's path when empty.
    std::string argv0;
    std::vector<std::string> arguments;
    // "NAME=value" entries that replace or add to the inherited environment.
    std::vector<std::string> environment;
    // Limits set in the child before it executes the program.
    std::vector<std::pair<int, rlimit>> limits;
    // Runs in the child last before it executes the program, so it may only
    // make async-signal-safe calls. False (errno set) fails the start with
    // that error.
    std::function<bool()> beforeExec;
  };

  // Starts the process; throws std::runtime_error when it cannot.
  explicit DaemonProcess(Options options);
  // Kills (SIGKILL) and reaps the process when it still runs.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool sendSignal(int signal);
  // The end of the process, or nothing when it still runs after `bound`.
  // Once ended, also waits (within the same bound) until both output streams closed.
  std::optional<ProcessEnd> waitForEnd(std::chrono::milliseconds bound);

  // Everything the process wrote so far.
  std::string standardOutput() const;
  std::string standardError() const;

 private:
  void readOutput();

  pid_t pid_ = -1;
  std::optional<ProcessEnd> end_;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  mutable std::mutex outputMutex_;
  std::string stdout_;
  std::string stderr_;
  bool outputClosed_ = false;
  std::thread reader_;
};

// Moves the calling thread, and every process or thread it starts from now
// on, into a network namespace of its own, so that the daemons a test starts
// bind their machine-wide abstract socket names without meeting any other
// daemon. Call it before starting threads that must share it. False (errno
// set) when the system refuses, for example without CAP_SYS_ADMIN.
bool enterPrivateNetworkNamespace();

// Polls `condition` every few milliseconds until it holds or `bound` passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound);

// The argument vector of a live process as /proc shows it; empty once it ended.
std::vector<std::string> processArguments(pid_t pid);
// Live processes (zombies excluded) whose argument vector contains `argument`.
std::vector<pid_t> findProcessesWithArgument(const std::string& argument);
// -1 when the process is gone.
pid_t parentProcess(pid_t pid);
// Number of threads; 0 when the process is gone.
int threadCount(pid_t pid);
// Whether every thread of the process is asleep (blocked in a wait or a read).
bool allThreadsSleeping(pid_t pid);
// Whether the process has a handler installed for `signal`.
bool catchesSignal(pid_t pid, int signal);
// True once the process no longer runs (gone or a zombie).
bool processEnded(pid_t pid);
// SIGKILLs every live process whose argument vector contains `argument`, a
// marker unique to the test, and waits until they ended.
void killProcessesWithArgument(const std::string& argument);

}  // namespace zusarn_test
