/*
 * Opens sessions to the daemon and settles what becomes of a connection whose call failed. An
 * attempt builds the transport stack, opens the socket and sends the version handshake through the
 * generated client. The retrying variant repeats this with a fresh session and a fresh status
 * while the service is unavailable. Failures reach the caller of the connect functions as a status
 * and a null session, not as an exception.
 */
#include "ClientSession.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

#include "apiBoundary.h"

namespace zusarn {
namespace client {

namespace {

constexpr zuerr::Unit kUnit{"ClientSession", ZU_COMPONENT};

constexpr uint64_t kNanosecondsPerMillisecond = 1000000;
constexpr uint64_t kConnectBudgetMs = 5000;
constexpr uint64_t kRetryStepMs = 50;

uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Sleeps the whole time even when signals arrive; any other failure ends it early.
void sleepMilliseconds(uint64_t milliseconds) {
  // The nanosecond field must stay below one second, so this holds for waits under 1000 ms; the
  // longest one asked for here is 50 ms, or 50000000 ns.
  timespec request{0, static_cast<long>(milliseconds * kNanosecondsPerMillisecond)};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
    request = remaining;
  }
}

}  // namespace

const char kInterfaceVersion[] = "1.0";

ClientSession::ClientSession(std::shared_ptr<apache::thrift::transport::TTransport> socket,
                             bool isImmediate)
    : socket_(std::move(socket)),
      transport_(std::make_shared<ReplyFrameTransport>(socket_)),
      protocol_(std::make_shared<ReplyCheckingProtocol>(transport_)),
      client_(protocol_),
      isImmediate_(isImmediate) {}

// Runs inside the catch block of call(), which rethrows afterwards, so nothing may escape from
// here. With no call in flight only the write buffer can hold leftovers; without the reset they
// would lead the next call's frame.
void ClientSession::abandonCall() noexcept {
  if (!transport_->callInFlight()) {
    transport_->discardUnsentCall();
    return;
  }
  try {
    socket_->close();
  } catch (...) {
    // Nothing more to do: the session's end releases the connection.
  }
}

std::unique_ptr<ClientSession> ClientSession::open(const std::string& socketName,
                                                   bool isImmediate) {
  std::unique_ptr<ClientSession> session(
      new ClientSession(std::make_shared<UnixDomainSocket>(socketName), isImmediate));
  // The session already owns the socket, so a throw here releases the whole stack.
  session->socket_->open();
  return session;
}

std::unique_ptr<ClientSession> ClientSession::onConnection(
    std::shared_ptr<apache::thrift::transport::TTransport> connection, bool isImmediate) {
  return std::unique_ptr<ClientSession>(new ClientSession(std::move(connection), isImmediate));
}

std::unique_ptr<ClientSession> connectSession(const std::string& socketName, bool isImmediate,
                                              zuerr::Status* status) {
  if (status == nullptr || status->code < 0) return nullptr;
  try {
    std::unique_ptr<ClientSession> session = ClientSession::open(socketName, isImmediate);
    // A handshake that throws destroys the session on the way to the catch, which closes the
    // connection.
    session->call([](zusarn::APIv1Client& client) { client.version(kInterfaceVersion); });
    return session;
  } catch (...) {
    convertExceptionToStatus(status, kUnit.at(__LINE__), kServiceNotAvailable);
    return nullptr;
  }
}

std::unique_ptr<ClientSession> connectSessionWithRetry(const std::string& socketName,
                                                       bool isImmediate, zuerr::Status* status) {
  if (status == nullptr || status->code < 0) return nullptr;
  const uint64_t start = monotonicNanoseconds();
  const uint64_t budget = kConnectBudgetMs * kNanosecondsPerMillisecond;
  for (;;) {
    // Starts clean each time: connectSession refuses a status that already holds an error.
    zuerr::Status attempt = ZUERR_STATUS_INIT;
    std::unique_ptr<ClientSession> session = connectSession(socketName, isImmediate, &attempt);
    // Success leaves through here too, since its code is not the unavailable one.
    if (attempt.code != kServiceNotAvailable.code || monotonicNanoseconds() - start > budget) {
      zuerr_mergeStatus(status, &attempt, nullptr);
      attempt.reallocate(&attempt, 0);
      return session;
    }
    const uint64_t elapsedMs = (monotonicNanoseconds() - start) / kNanosecondsPerMillisecond;
    if (elapsedMs < kConnectBudgetMs) {
      // The last wait is cut to fit the budget: at 4980 ms elapsed it sleeps 20 ms, not 50, and
      // then tries once more.
      sleepMilliseconds(std::min(kRetryStepMs, kConnectBudgetMs - elapsedMs));
    }
    attempt.reallocate(&attempt, 0);
  }
}

}  // namespace client
}  // namespace zusarn
