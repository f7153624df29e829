// The daemon binary with sub-services found in its share directory. The
// daemon reads that directory's location from a fixed file under /etc, so
// each daemon runs in a mount namespace of its own in which /etc is an
// overlay that adds the file; the real /etc is never written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "APIv1.h"
#include "serviceNames.h"
#include "support/daemonProcess.h"
#include "support/uniqueName.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using zusarn_test::DaemonProcess;
using zusarn_test::ProcessEnd;

constexpr std::chrono::milliseconds kBound{20000};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private view of /etc holding "quorvel/share/share.dir" that names
// `shareDirectory`. Everything is prepared in the parent; `enter()` runs in
// the forked child and makes only system calls.
class PrivateEtc {
 public:
  PrivateEtc(const std::string& scratch, const std::string& shareDirectory)
      : scratch_(scratch),
        upper_(scratch + "/upper"),
        work_(scratch + "/work"),
        quorvel_(upper_ + "/quorvel"),
        share_(quorvel_ + "/share"),
        shareFile_(share_ + "/share.dir"),
        content_(shareDirectory + "\n"),
        overlayOptions_("lowerdir=/etc,upperdir=" + upper_ + ",workdir=" + work_) {
    mkdir(scratch_.c_str(), 0700);
  }
  ~PrivateEtc() { rmdir(scratch_.c_str()); }

  bool enter() const {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        // The overlay's own files live in a tmpfs that only this namespace sees.
        mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      return false;
    }
    for (const std::string* directory : {&upper_, &work_, &quorvel_, &share_}) {
      if (mkdir(directory->c_str(), 0755) != 0) return false;
    }
    const int fd = open(shareFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written =
        write(fd, content_.data(), content_.size()) == static_cast<ssize_t>(content_.size());
    close(fd);
    if (!written) {
      errno = EIO;
      return false;
    }
    return mount("overlay", "/etc", "overlay", 0, overlayOptions_.c_str()) == 0;
  }

  // Whether `enter()` works here; errno tells why not.
  bool permitted() const {
    const pid_t child = fork();
    if (child == 0) _exit(enter() ? 0 : errno);
    int status = 0;
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
    errno = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
    return child > 0 && errno == 0;
  }

 private:
  std::string scratch_, upper_, work_, quorvel_, share_, shareFile_, content_, overlayOptions_;
};

bool serves() {
  try {
    auto socket = std::make_shared<TSocket>(zusarn::getServiceName());
    auto transport = std::make_shared<TFramedTransport>(socket);
    zusarn::APIv1Client client(std::make_shared<TBinaryProtocol>(transport));
    transport->open();
    client.isDebug();
    transport->close();
    return true;
  } catch (const apache::thrift::TException&) {
    return false;
  }
}

class DaemonSubServices : public ::testing::Test {
 protected:
  void SetUp() override {
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
    if (!zusarn_test::enterPrivateNetworkNamespace()) {
      GTEST_SKIP() << "cannot enter a network namespace of its own (" << std::strerror(errno)
                   << "); the daemon's socket names would be those of the whole machine";
    }
    root_ = "/tmp/" + zusarn_test::uniqueName("zusarn-e2e-subservices");
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0) << std::strerror(errno);
    const std::string share = root_ + "/share";
    for (const std::string& directory : {share, share + "/sarn", share + "/sarn/sub-services"}) {
      ASSERT_EQ(mkdir(directory.c_str(), 0700), 0) << std::strerror(errno);
    }
    // One descriptor: its sections come in file order, a directory's entries do not.
    descriptor_ = share + "/sarn/sub-services/samples.ini";
    std::ofstream(descriptor_) << "[sample]\nPath=" SAMPLESS_LIBRARY "\n"
                               << "[second]\nPath=" SAMPLESS_SECOND_LIBRARY "\n"
                               << "[third]\nPath=" SAMPLESS_THIRD_LIBRARY "\n";
    journal_ = root_ + "/journal";
    etc_ = std::make_unique<PrivateEtc>(root_ + "/etc", share);
    if (!etc_->permitted()) {
      GTEST_SKIP() << "cannot give the daemon a mount namespace with a private /etc ("
                   << std::strerror(errno) << ")";
    }
  }

  void TearDown() override {
    etc_.reset();
    if (root_.empty()) return;
    std::remove(journal_.c_str());
    std::remove(descriptor_.c_str());
    for (const char* directory : {"/share/sarn/sub-services", "/share/sarn", "/share", ""}) {
      rmdir((root_ + directory).c_str());
    }
  }

  // Runs the daemon until it serves and its sub-services were started, then
  // stops it; the journal at both points.
  void runDaemon(const std::string& failures, const std::string& whileServing,
                 const std::string& atTheEnd) {
    DaemonProcess::Options options;
    options.executable = ZUSARN_DAEMON_PATH;
    options.environment = {"ZUSARN_SAMPLESS_JOURNAL=" + journal_,
                           "ZUSARN_SAMPLESS_FAIL=" + failures};
    const PrivateEtc* etc = etc_.get();
    options.beforeExec = [etc] { return etc->enter(); };
    DaemonProcess daemon(options);
    ASSERT_TRUE(zusarn_test::waitUntil(serves, kBound))
        << "daemon does not serve; stderr: " << daemon.standardError();
    EXPECT_TRUE(zusarn_test::waitUntil([&] { return readFile(journal_) == whileServing; }, kBound))
        << readFile(journal_);
    EXPECT_TRUE(serves());

    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForEnd(kBound), ProcessEnd::killedBy(SIGTERM)) << daemon.standardError();
    EXPECT_EQ(readFile(journal_), atTheEnd);
  }

  std::string root_;
  std::string descriptor_;
  std::string journal_;
  std::unique_ptr<PrivateEtc> etc_;
};

const char kLoadedAndInitialised[] =
    "sample getAPIVersion\nsample initialize\n"
    "second getAPIVersion\nsecond initialize\n"
    "third getAPIVersion\nthird initialize\n";

TEST_F(DaemonSubServices, AreLoadedInitialisedStartedStoppedAndCleanedUpInOrder) {
  const std::string started =
      std::string(kLoadedAndInitialised) + "sample start\nsecond start\nthird start\n";
  runDaemon("", started,
            started +
                "sample stop\nsecond stop\nthird stop\n"
                "sample cleanup\nsecond cleanup\nthird cleanup\n");
}

TEST_F(DaemonSubServices, FailingOnesAreDroppedWhileTheDaemonServes) {
  // A failed start is cleaned up at once; a failed initialisation never
  // started, so it is neither started, stopped nor cleaned up.
  const std::string started =
      std::string(kLoadedAndInitialised) + "sample start\nthird start\nthird cleanup\n";
  runDaemon("second.initialize third.start", started, started + "sample stop\nsample cleanup\n");
}

}  // namespace
