#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <thrift/TOutput.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>

#include "DemotionContext.h"
#include "SarnGlobals.h"
#include "daemonProtocol.h"
#include "serviceNames.h"
#include "status/catchLadder.h"
#include "status/exception.h"
#include "status/ownedStatus.h"
#include "status/status.h"
#include "subServices.h"
#include "sysapi.h"

namespace zusarn {
namespace {

constexpr zuerr::Unit kUnit{"server", ZU_COMPONENT};
constexpr int kInitLine = 301;
constexpr int kRunLine = 314;

constexpr char kUsageText[] =
    "Usage: zusarn [OPTIONS]\n"
    "  -d, --daemon   use daemon(3) to run in the background\n"
    "  -h, --help     display this help and exit\n";
constexpr char kTryHelpFormat[] = "Try `%s --help' for more information.\n";
constexpr char kShortOptions[] = "+dh";

// Bytes on the self-pipe: a signal asks for a stop, the main thread's end of
// the run only releases the signal thread.
constexpr char kStopByte = 's';
constexpr char kEndByte = 'e';

int g_pipeReadEnd = -1;
int g_pipeWriteEnd = -1;

// Written by the handler on whatever thread the signal lands, read by the main
// thread after teardown.
std::atomic<int> g_storedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler must not take a lock");

std::unique_ptr<MainServer> g_mainServer;

// Set once serverStop ran: a serve that fails because the servers were already
// stopped then ends the run as asked rather than as a failure.
std::atomic<bool> g_stopRequested{false};

void writeToPipe(char byte) {
  // The write end is non-blocking: when the pipe is full a byte already waits
  // for the signal thread, and the stored signal is what counts.
  while (write(g_pipeWriteEnd, &byte, 1) == -1 && errno == EINTR) {
  }
}

void announceMainServiceName() { serviceNameHook(getServiceName()); }
void loadAndStartSubServices() {
  loadSubServices();
  startSubServices();
}
void stopAndCleanUpSubServices() {
  stopSubServices();
  cleanupSubServices();
}

// Teardown goes on whatever one step throws: a later step may still hold
// routes, threads or libraries that must be let go.
template <class Step>
void tearDownStep(Step step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

// Stopping is idempotent, so teardown can stop whatever a failed run or a
// missing signal thread left running before it joins anything.
void stopServers() {
  if (g_mainServer) {
    g_mainServer->stop();
  }
  SarnGlobals::stop(g_sarnGlobals);
}

}  // namespace

std::shared_ptr<APIv1ConcurrentProcessorFactory> makeProcessorFactory(
    std::shared_ptr<APIv1IfFactory> handlerFactory) {
  return std::make_shared<APIv1ConcurrentProcessorFactory>(std::move(handlerFactory));
}

MainServer::MainServer(const std::string& name) : MainServer(name, zuerr::PlatformStatusGuard()) {}

// The guard outlives the delegated constructor and throws at its end when the
// event could not be created.
MainServer::MainServer(const std::string& name, nZUORSAS100::tStatus&& creation)
    : stopEvent(&creation, true, false),
      socket_(apache::thrift::server::makeAbstractServerSocket(name.substr(1))),
      handlerFactory_(std::make_shared<APIv1CloneFactory>()),
      server_(std::make_unique<apache::thrift::server::TConcurrentServer>(
          socket_, 3, kMaxFrameSize, makeProcessorFactory(handlerFactory_),
          makeDaemonProtocolFactory())) {}

MainServer::~MainServer() {
  server_.reset();
  handlerFactory_.reset();
  socket_.reset();
}

void MainServer::startPoolFiller() { handlerFactory_->pool().start(); }

void MainServer::serve() { server_->serve(); }

void MainServer::stop() { server_->stop(); }

void MainServer::join() { server_->join(); }

CommandLine parseCommandLine(int argc, char** argv) {
  static const option kLongOptions[] = {
      {"daemon", no_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  CommandLine result;
  if (argc < 1 || argv[0] == nullptr) {
    // Without a program name there is nothing to print or re-execute.
    result.action = CommandLine::Action::exit;
    result.exitCode = 1;
    return result;
  }
  bool background = false;
  // From the start again, so that another call parses another vector afresh.
  optind = 0;
  for (;;) {
    const int option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (option == -1) {
      break;
    }
    if (option == 'd') {
      background = true;
    } else if (option == 'h') {
      std::fputs(kUsageText, stdout);
      result.action = CommandLine::Action::exit;
      result.exitCode = 0;
      return result;
    } else {
      // getopt_long has printed its own diagnostic already.
      std::fprintf(stderr, kTryHelpFormat, argv[0]);
      result.action = CommandLine::Action::exit;
      result.exitCode = 1;
      return result;
    }
  }
  int first = optind;
  // Parsing stops early only behind "--"; the re-executed program must see
  // that marker again or it would parse what follows as options.
  if (background && first < argc && argv[first][0] == '-' && argv[first][1] != '\0') {
    --first;
  }
  result.action = background ? CommandLine::Action::runInBackground : CommandLine::Action::run;
  result.firstKeptArgument = first;
  return result;
}

int runInBackground(int argc, char** argv, int firstKeptArgument) {
  std::memmove(argv + 1, argv + firstKeptArgument,
               static_cast<size_t>(argc - firstKeptArgument + 1) * sizeof(char*));
  if (daemon(0, 0) != 0) {
    return 1;
  }
  execvp(argv[0], argv);
  return 1;
}

int runForeground() {
  if (!createSelfPipe()) {
    return 1;
  }
  if (installSignalHandlers(signalHandler) != 0) {
    // Back to the default first, so no handler writes into a closed pipe.
    installSignalHandlers(nullptr);
    closeSelfPipe();
    return 1;
  }

  int exitCode = 0;
  pthread_t signalThread;
  if (serverInit() < 0) {
    exitCode = 1;
  } else if (pthread_create(&signalThread, nullptr, signalThreadMain, nullptr) != 0) {
    serverTeardown();
    exitCode = 1;
  } else {
    const bool ran = serverRun();
    writeToPipe(kEndByte);
    pthread_join(signalThread, nullptr);
    serverTeardown();
    // A failed run must not look like success to a service manager.
    exitCode = ran ? 0 : 1;
  }

  installSignalHandlers(nullptr);
  const int signal = g_storedSignal.load();
  if (signal != 0) {
    // A mask inherited from the parent must not keep the process alive.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
  }
  closeSelfPipe();
  return exitCode;
}

void silenceRpcLibraryOutput() {
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
}

void signalHandler(int signal) {
  const int savedErrno = errno;
  g_storedSignal.store(signal);
  writeToPipe(kStopByte);
  errno = savedErrno;
}

int installSignalHandlers(void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler != nullptr ? handler : SIG_DFL;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (const int signal : {SIGINT, SIGTERM}) {
    if (sigaction(signal, &action, nullptr) != 0) {
      return 1;
    }
  }
  return 0;
}

bool createSelfPipe() {
  int ends[2];
  // Close-on-exec keeps the ends out of plug-ins' child processes.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  const int flags = fcntl(ends[1], F_GETFL);
  if (flags == -1 || fcntl(ends[1], F_SETFL, flags | O_NONBLOCK) == -1) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  g_pipeReadEnd = ends[0];
  g_pipeWriteEnd = ends[1];
  return true;
}

void closeSelfPipe() {
  close(g_pipeReadEnd);
  close(g_pipeWriteEnd);
  g_pipeReadEnd = -1;
  g_pipeWriteEnd = -1;
}

int storedSignal() { return g_storedSignal.load(); }

void* signalThreadMain(void*) {
  char byte = 0;
  ssize_t count;
  do {
    count = read(g_pipeReadEnd, &byte, 1);
  } while (count == -1 && errno == EINTR);
  if (count == 1 && byte == kStopByte) {
    serverStop();
  }
  return nullptr;
}

// The phases' own statuses: a failure ends a phase and is then discarded,
// since the daemon prints and logs nothing about it.
int32_t serverInit() {
  zuerr::OwnedStatus phase;
  g_stopRequested.store(false);
  zuerr::runWithCatchLadder(&phase, kUnit.at(kInitLine), [] {
    std::setlocale(LC_ALL, "");
    platformInitHook();
    SarnGlobals::init(g_sarnGlobals);
    announceMainServiceName();
    g_mainServer = std::make_unique<MainServer>(getServiceName());
  });
  return phase.code;
}

bool serverRun() {
  zuerr::OwnedStatus phase;
  bool stopped = false;
  zuerr::runWithCatchLadder(&phase, kUnit.at(kRunLine), [&stopped] {
    sysapi::initialize();
    loadAndStartSubServices();
    SarnGlobals::serveImmediate(g_sarnGlobals);
    g_mainServer->startPoolFiller();
    g_mainServer->serve();
    nZUORSAS100::tStatus waitStatus = nZUORSAS100::makePlatformStatus();
    stopped = g_mainServer->stopEvent.wait(zuorsa::Event::kInfinite, &waitStatus);
  });
  if (g_stopRequested.load()) return true;
  return stopped && phase.code >= 0;
}

void serverStop() {
  g_stopRequested.store(true);
  if (g_mainServer) {
    g_mainServer->stopEvent.set();
  }
  stopServers();
}

void serverTeardown() {
  tearDownStep(stopServers);
  tearDownStep([] {
    if (g_mainServer) g_mainServer->join();
  });
  tearDownStep([] { g_mainServer.reset(); });
  tearDownStep(announceMainServiceName);
  tearDownStep([] { SarnGlobals::teardown(g_sarnGlobals); });
  // Before discovery's shutdown deletes the adaptor registry: a demotion
  // still queued must not reach an adaptor that is gone.
  tearDownStep([] { SarnGlobals::joinDemotionWorker(g_sarnGlobals); });
  tearDownStep(sysapi::shutdown);
  tearDownStep(stopAndCleanUpSubServices);
  tearDownStep(sysapi::releaseInterfaces);
}

void platformInitHook() {}

void serviceNameHook(const std::string&) {}

}  // namespace zusarn
