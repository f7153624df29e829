// Load program: what the concurrent server keeps of the memory that hostile
// peers made it allocate. A child process serves APIv1 with a stub handler on
// an abstract socket; for a window, the parent keeps four peers sending
// partial frames of 1 to 8 MiB (renewed every half second) and two clients
// calling with 100,000 attribute names, then closes them all. Prints the
// child's resident memory and threads at the start, at the peak, and 5 s
// after the peers left.
//
//   server_memory [seconds of load, default 40]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "APIv1ConcurrentProcessor.h"
#include "daemonProtocol.h"
#include "server/TConcurrentServer.h"
#include "support/rawFramedClient.h"
#include "support/uniqueName.h"
#include "testing/StubAPIv1Handler.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zusarn_test::RawFramedClient;

[[noreturn]] void serve(const std::string& name, int stopFd) {
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  apache::thrift::server::TConcurrentServer server(
      apache::thrift::server::makeAbstractServerSocket(name),
      apache::thrift::server::TConcurrentServer::kDefaultThreadsPerWorker, zusarn::kMaxFrameSize,
      std::make_shared<zusarn::APIv1ConcurrentProcessorFactory>(
          std::make_shared<zusarn::APIv1IfSingletonFactory>(
              std::make_shared<zusarn_test::StubAPIv1Handler>())),
      zusarn::makeDaemonProtocolFactory());
  server.serve();
  char byte;
  // Zero means end of file, which comes once the parent has closed the pipe's write end; a byte or
  // an error such as an interrupted call just reads again.
  while (::read(stopFd, &byte, 1) != 0) {
  }
  server.stop();
  server.join();
  // Leaves without running the static destructors and exit handlers that the child inherited
  // through the fork.
  std::_Exit(0);
}

long residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the figure in kB after some blanks, which atol skips: 20480 kB becomes 20.
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

long threadsOf(pid_t pid) {
  std::error_code error;
  // The directory has one entry per thread. The error_code overload makes a vanished process yield
  // -1 instead of an exception.
  const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  return error ? -1
               : static_cast<long>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// getTerminalNamesAndAttributesForDevice("PXI1Slot2", count names) as a frame.
std::string namesCall(int count) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  protocol.writeMessageBegin("getTerminalNamesAndAttributesForDevice",
                             apache::thrift::protocol::T_CALL, 0);
  protocol.writeStructBegin("args");
  protocol.writeFieldBegin("dev_name", apache::thrift::protocol::T_STRING, 1);
  protocol.writeString(std::string("PXI1Slot2"));
  protocol.writeFieldEnd();
  protocol.writeFieldBegin("attribute_names", apache::thrift::protocol::T_LIST, 2);
  // The count goes out ahead of the elements, so the loop has to write exactly that many strings.
  protocol.writeListBegin(apache::thrift::protocol::T_STRING, static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    // Starting at 100000 keeps the number at six digits, so each name is 21 bytes, or 25 with its
    // length prefix: about 2.5 MB for 100,000 names.
    protocol.writeString("attribute-name-" + std::to_string(100000 + i));
  }
  protocol.writeListEnd();
  protocol.writeFieldEnd();
  protocol.writeFieldStop();
  protocol.writeStructEnd();
  protocol.writeMessageEnd();
  // These bytes begin with the message header; no frame length is put in front here.
  return buffer->getBufferAsString();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 40.0;
  const std::string name = zusarn_test::uniqueName("rpcb-memory");
  int stop[2];
  if (::pipe(stop) != 0) return 1;
  // Forks while the program has started no threads, since only the forking thread would exist in
  // the child.
  const pid_t child = ::fork();
  if (child < 0) return 1;
  // The child has to drop its copy of the write end, or its read would never see end of file.
  if (child == 0) {
    ::close(stop[1]);
    serve(name, stop[0]);
  }
  ::close(stop[0]);
  ::signal(SIGPIPE, SIG_IGN);
  // The baseline waits for a successful connection and a further half second, so that it measures
  // a server already started.
  RawFramedClient::connect(name, 10s).close();
  std::this_thread::sleep_for(500ms);
  const long start = residentMiB(child);
  const long startThreads = threadsOf(child);

  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::vector<std::thread> load;
  load.emplace_back([&] {
    // A fixed seed repeats the same sequence of sizes in every run.
    std::mt19937 random(1);
    while (Clock::now() < end) {
      // Lives for one pass: the clients are held through the sleep and destroyed before the next
      // four connect.
      std::vector<RawFramedClient> peers;
      for (int i = 0; i < 4; ++i) {
        try {
          peers.push_back(RawFramedClient::connect(name));
          // Announces 268,435,440 bytes but sends at most 8 MiB, so the frame stays partial. A
          // remainder of 2, for example, gives 3 << 20, or 3 MiB.
          peers.back().sendBytes(RawFramedClient::header(0x0FFFFFF0u) +
                                 std::string(size_t{1 + random() % 8} << 20, 'p'));
        } catch (const std::runtime_error&) {
          // Dropped to make room for another.
        }
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  const std::string call = namesCall(100000);
  for (int c = 0; c < 2; ++c) {
    load.emplace_back([&] {
      while (Clock::now() < end) {
        try {
          RawFramedClient client = RawFramedClient::connect(name);
          // The deadline is not checked between these calls, so a client can run on past the end
          // of the window.
          for (int k = 0; k < 5; ++k) client.call(call, 30s);
        } catch (const std::runtime_error&) {
        }
      }
    });
  }
  // Starting from the baseline keeps a failed reading of -1 from lowering the peak.
  long peak = start;
  long peakThreads = startThreads;
  while (Clock::now() < end) {
    peak = std::max(peak, residentMiB(child));
    peakThreads = std::max(peakThreads, threadsOf(child));
    std::this_thread::sleep_for(100ms);
  }
  // Joining first makes the five seconds count from when the last load thread has finished.
  for (auto& t : load) t.join();
  std::this_thread::sleep_for(5s);
  std::printf("resident MiB: start %ld, peak %ld, 5 s after the peers left %ld (%+ld)\n", start,
              peak, residentMiB(child), residentMiB(child) - start);
  std::printf("threads: start %ld, peak %ld, 5 s after %ld\n", startThreads, peakThreads,
              threadsOf(child));
  ::close(stop[1]);
  // The child must stay up until the figures above are read; closing the pipe then lets it stop,
  // and the wait reaps it.
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
