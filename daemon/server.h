// The daemon's process frame: command line, self-pipe, signal handling and
// the four phases (init, run, stop, teardown) of the server wiring.
//
// Threads: the main thread runs everything but serverStop, which runs on the
// signal thread. The signal thread is joined before serverTeardown starts, so
// teardown never overlaps serverStop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "APIv1CloneFactory.h"
#include "APIv1ConcurrentProcessor.h"
#include "server/TConcurrentServer.h"

#include "quarks/synchronization.h"
#include "status/platformStatus.h"

namespace zusarn {

// Builds the concurrent processor factory over a handler factory.
std::shared_ptr<APIv1ConcurrentProcessorFactory> makeProcessorFactory(
    std::shared_ptr<APIv1IfFactory> handlerFactory);

// The session-socket server: one handler of its own per connection.
class MainServer {
 public:
  // Builds everything on the socket name (both NULs included); nothing
  // listens yet. Throws when the stop event or a part cannot be created.
  explicit MainServer(const std::string& name);
  MainServer(const MainServer&) = delete;
  MainServer& operator=(const MainServer&) = delete;
  // After join(): the server goes first, then the handler factory (stopping
  // its pool filler), then the socket.
  ~MainServer();

  // Starts the handler factory's pool filler thread.
  void startPoolFiller();
  // Starts the server's pool threads and returns.
  void serve();
  // Idempotent; safe from any thread while the main thread serves.
  void stop();
  // Waits until every worker of the server has ended; call after stop().
  void join();

  const apache::thrift::server::TConcurrentServer& concurrentServer() const { return *server_; }

  // Auto-reset: the main thread's wait consumes the signalled state.
  zuorsa::Event stopEvent;

 private:
  MainServer(const std::string& name, nZUORSAS100::tStatus&& creation);

  std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
  std::shared_ptr<APIv1CloneFactory> handlerFactory_;
  std::unique_ptr<apache::thrift::server::TConcurrentServer> server_;
};

// Outcome of reading the command line.
struct CommandLine {
  enum class Action { run, runInBackground, exit };
  Action action = Action::run;
  int exitCode = 0;  // for Action::exit
  // Index of the first argument kept for a re-executed program.
  int firstKeptArgument = 1;
};

// Parses -d/--daemon and -h/--help. Prints the usage text or the option-error
// line itself; the caller only acts on the result.
CommandLine parseCommandLine(int argc, char** argv);

// Detaches with daemon(3) and re-executes argv[0] with the arguments from
// firstKeptArgument on. Returns only on failure, with the exit code 1; the
// vector is rearranged in place.
int runInBackground(int argc, char** argv, int firstKeptArgument);

// Steps from the self-pipe to the end: returns the exit code, or ends the
// process by the stored signal.
int runForeground();

// Discards the RPC library's console output.
void silenceRpcLibraryOutput();

// The self-pipe between the signal handler and the signal thread: both ends
// close-on-exec, the handler's end non-blocking.
bool createSelfPipe();
void closeSelfPipe();
// The last SIGINT or SIGTERM received, 0 when none.
int storedSignal();

// Stores the signal and writes a stop byte; async-signal-safe, keeps errno.
void signalHandler(int signal);
// Installs handler for SIGINT, then SIGTERM (no SA_RESTART); a null handler
// restores the default disposition. Returns 1 as soon as one sigaction fails.
int installSignalHandlers(void (*handler)(int));
void* signalThreadMain(void* unused);

// Negative result: failure; a warning counts as success.
int32_t serverInit();
// Returns when the daemon is to shut down; false when the run failed.
bool serverRun();
void serverStop();
void serverTeardown();

void platformInitHook();
void serviceNameHook(const std::string& name);

}  // namespace zusarn
