/*
 * Starts a program as a child process, collects its output, and inspects processes through /proc.
 * The constructor sets up pipes, forks, and learns over a close-on-exec pipe whether execve worked
 * before it starts a reader thread. That thread fills the two output strings under outputMutex_
 * until both streams close or the destructor writes to the wake pipe. waitForEnd reaps the child
 * and stores the result in end_, which sendSignal and the destructor consult before they use the
 * pid. The /proc helpers keep no state and read afresh at each call.
 */
#include "support/daemonProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zusarn_test {

bool enterPrivateNetworkNamespace() { return unshare(CLONE_NEWNET) == 0; }

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// What could be read; a /proc file of a process that ends meanwhile fails
// with ESRCH, which reads as empty rather than throwing out of a scan.
std::string readWholeFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Field of /proc/<pid>/status, e.g. "State" or "SigCgt"; empty when absent.
std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = name + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      const size_t start = line.find_first_not_of(" \t", prefix.size());
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return {};
}

// Compares names up to the '=': with HOME=/a inherited and HOME=/b given, the inherited entry is
// dropped and the given one appended. Keeping both would leave it to the program's lookup which
// value wins.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& override : overrides) {
      if (override.substr(0, override.find('=')) == name) {
        replaced = true;
      }
    }
    if (!replaced) {
      result.push_back(text);
    }
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

// The pointers borrow the strings' storage, so texts must outlive them and stay unchanged until
// execve. The closing null is the terminator execve requires.
std::vector<char*> pointerVector(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) {
    pointers.push_back(&text[0]);
  }
  pointers.push_back(nullptr);
  return pointers;
}

// errno is saved first, before write can change it. _exit skips the atexit handlers and stdio
// buffers that fork copied from the parent, which would otherwise run or be flushed a second time.
[[noreturn]] void childFailed(int reportFd) {
  const int error = errno;
  (void)!write(reportFd, &error, sizeof error);
  _exit(127);
}

}  // namespace

bool ProcessEnd::operator==(const ProcessEnd& other) const {
  return exited == other.exited && exitCode == other.exitCode && signal == other.signal;
}

std::ostream& operator<<(std::ostream& out, const ProcessEnd& end) {
  if (end.exited) {
    return out << "exit code " << end.exitCode;
  }
  return out << "signal " << end.signal << " (" << strsignal(end.signal) << ")";
}

DaemonProcess::DaemonProcess(Options options) {
  std::vector<std::string> argumentTexts;
  argumentTexts.push_back(options.argv0.empty() ? options.executable : options.argv0);
  argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environmentTexts = mergedEnvironment(options.environment);
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<char*> argv = pointerVector(argumentTexts);
  std::vector<char*> envp = pointerVector(environmentTexts);

  int out[2];
  int err[2];
  int report[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
      pipe2(wakeFd_, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  pid_ = fork();
  if (pid_ == -1) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on the copies, so descriptors 0, 1 and 2 survive execve while the
    // pipe ends themselves close.
    if (devNull == -1 || dup2(devNull, 0) == -1 || dup2(out[1], 1) == -1 || dup2(err[1], 2) == -1) {
      childFailed(report[1]);
    }
    // The test runner's signal state must not leak into the daemon.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Applied after the redirection, so that a low descriptor limit cannot make the open or dup2
    // above fail.
    for (const auto& limit : options.limits) {
      if (setrlimit(limit.first, &limit.second) != 0) {
        childFailed(report[1]);
      }
    }
    if (options.beforeExec && !options.beforeExec()) {
      childFailed(report[1]);
    }
    execve(options.executable.c_str(), argv.data(), envp.data());
    childFailed(report[1]);
  }

  // The parent must drop its write ends: a copy left open here would keep the read below and the
  // reader thread from seeing end of file.
  close(out[1]);
  close(err[1]);
  close(report[1]);
  int childError = 0;
  ssize_t reported;
  do {
    // Blocks until the child reports or its end closes. A successful execve closes it unwritten
    // and gives 0; a failed step gives the bytes of its errno.
    reported = read(report[0], &childError, sizeof childError);
  } while (reported == -1 && errno == EINTR);
  close(report[0]);
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  if (reported > 0) {
    int status;
    while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    // A constructor that throws gets no destructor call, so the descriptors are closed by hand.
    for (const int fd : {stdoutFd_, stderrFd_, wakeFd_[0], wakeFd_[1]}) {
      close(fd);
    }
    throw std::runtime_error("cannot start " + options.executable + ": " +
                             std::strerror(childError));
  }
  // Started last, since destroying a joinable std::thread while an exception leaves the
  // constructor would end the test process.
  reader_ = std::thread([this] { readOutput(); });
}

DaemonProcess::~DaemonProcess() {
  // An unset end_ means waitForEnd has not reaped the child, so its pid is still reserved for it.
  if (pid_ > 0 && !end_) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) {
    // A grandchild may still hold the output open; the reader must not wait for it.
    const char byte = 'x';
    (void)!write(wakeFd_[1], &byte, 1);
    reader_.join();
  }
  for (const int fd : {stdoutFd_, stderrFd_, wakeFd_[0], wakeFd_[1]}) {
    if (fd != -1) {
      close(fd);
    }
  }
}

void DaemonProcess::readOutput() {
  pollfd fds[3] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
  std::string* sinks[2] = {&stdout_, &stderr_};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 3, -1) == -1) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[2].revents != 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up with nothing to read arrives as POLLHUP, and
      // the read then returns 0.
      if (fds[i].fd == -1 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        std::lock_guard<std::mutex> lock(outputMutex_);
        sinks[i]->append(buffer, static_cast<size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished stream stops waking the loop. The
        // descriptor itself stays open until the destructor.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  std::lock_guard<std::mutex> lock(outputMutex_);
  outputClosed_ = true;
}

// Refuses once the child is reaped, as its pid may be reused. A child that ended but was not yet
// reaped still takes the signal, so true does not prove that it runs.
bool DaemonProcess::sendSignal(int signal) { return !end_ && kill(pid_, signal) == 0; }

// A zero bound still polls once. A second call after the end skips waitpid, which would fail for a
// reaped child. When the output is still open at the deadline, for instance held by a grandchild,
// the end is returned all the same. end_ has no lock, so sendSignal and this method belong on one
// thread.
std::optional<ProcessEnd> DaemonProcess::waitForEnd(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!end_) {
    int status = 0;
    const pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
      end_ = WIFEXITED(status) ? ProcessEnd::exitedWith(WEXITSTATUS(status))
                               : ProcessEnd::killedBy(WTERMSIG(status));
      break;
    }
    if (result == -1 && errno != EINTR) {
      throw std::runtime_error(std::string("waitpid failed: ") + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  waitUntil(
      [this] {
        std::lock_guard<std::mutex> lock(outputMutex_);
        return outputClosed_ || !reader_.joinable();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
          deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
  return end_;
}

std::string DaemonProcess::standardOutput() const {
  std::lock_guard<std::mutex> lock(outputMutex_);
  return stdout_;
}

std::string DaemonProcess::standardError() const {
  std::lock_guard<std::mutex> lock(outputMutex_);
  return stderr_;
}

// The condition is tested before the clock, so it runs at least once with a zero bound, and once
// more after the last sleep.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::vector<std::string> processArguments(pid_t pid) {
  const std::string text = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < text.size()) {
    // Each argument ends with a null byte, so an empty argument shows as two in a row and is kept
    // as an empty string.
    const size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return arguments;
}

std::vector<pid_t> findProcessesWithArgument(const std::string& argument) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return found;
  }
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || processEnded(static_cast<pid_t>(pid))) {
      continue;
    }
    for (const std::string& candidate : processArguments(static_cast<pid_t>(pid))) {
      if (candidate == argument) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  closedir(proc);
  return found;
}

pid_t parentProcess(pid_t pid) {
  const std::string field = statusField(pid, "PPid");
  return field.empty() ? -1 : static_cast<pid_t>(std::stol(field));
}

int threadCount(pid_t pid) {
  const std::string field = statusField(pid, "Threads");
  return field.empty() ? 0 : std::stoi(field);
}

bool allThreadsSleeping(pid_t pid) {
  const std::string taskDirectory = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(taskDirectory.c_str());
  if (tasks == nullptr) {
    return false;
  }
  bool sleeping = true;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    ++count;
    std::ifstream in(taskDirectory + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // Just "S" counts as asleep; a running thread or one in uninterruptible "D (disk sleep)"
      // makes the answer false. The threads are read one after another, so this is no single
      // snapshot.
      if (line.compare(0, 6, "State:") == 0 && line.find("S (sleeping)") == std::string::npos) {
        sleeping = false;
      }
    }
  }
  closedir(tasks);
  return sleeping && count > 0;
}

bool catchesSignal(pid_t pid, int signal) {
  const std::string field = statusField(pid, "SigCgt");
  // The mask is hexadecimal with signal 1 in bit 0: for SIGTERM, 15, a mask of 4000 shifted right
  // by 14 leaves 1.
  return !field.empty() && ((std::stoull(field, nullptr, 16) >> (signal - 1)) & 1) != 0;
}

bool processEnded(pid_t pid) {
  const std::string state = statusField(pid, "State");
  return state.empty() || state[0] == 'Z' || state[0] == 'X';
}

void killProcessesWithArgument(const std::string& argument) {
  // The list is taken once and covers the calling process too, so the marker must not stand among
  // its own arguments.
  std::vector<pid_t> pids = findProcessesWithArgument(argument);
  for (const pid_t pid : pids) {
    kill(pid, SIGKILL);
  }
  // Zombies count as ended, so a killed child that nobody has reaped does not hold up the wait.
  waitUntil(
      [&pids] {
        for (const pid_t pid : pids) {
          if (!processEnded(pid)) {
            return false;
          }
        }
        return true;
      },
      std::chrono::seconds(10));
}

}  // namespace zusarn_test
