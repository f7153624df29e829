/*
 * Runs the test's end of a line-based conversation with a probe thread inside the daemon, over a
 * socket pair. The options must pass through prepare() before the daemon starts, and started()
 * comes after; each query then goes through ask(), which sends one line and reads a
 * length-prefixed reply. Failures come back as an empty string, which the callers turn into {},
 * [], -1 or false. The free functions work only on a parsed report and need no connection.
 */
#include "adaptorProbe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace zusarn_test {

using nlohmann::json;

AdaptorProbe::AdaptorProbe(std::string library) : library_(std::move(library)) {}

AdaptorProbe::~AdaptorProbe() {
  for (int end : ends_) {
    if (end >= 0) ::close(end);
  }
}

void AdaptorProbe::prepare(DaemonProcess::Options& options) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) {
    throw std::runtime_error("no connection for the adaptor probe");
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.environment.push_back("LD_PRELOAD=" + std::string(ADAPTOR_PROBE_LIBRARY));
  options.environment.push_back("ZUSARN_PROBE_SIMRA=" + library_);
  options.environment.push_back("ZUSARN_PROBE_FD=" + std::to_string(ends_[1]));
  // A preloaded library comes before the sanitizer's runtime.
  options.environment.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                                ":verify_asan_link_order=0");
  // The hook keeps its own copy of the descriptor number, because started() later sets the member
  // to -1.
  const int childEnd = ends_[1];
  std::function<bool()> before = options.beforeExec;
  options.beforeExec = [childEnd, before] {
    // Clearing the close-on-exec flag lets this end survive into the daemon. If that fails, an
    // earlier hook is not run.
    return ::fcntl(childEnd, F_SETFD, 0) == 0 && (!before || before());
  };
}

void AdaptorProbe::started() {
  // While this process held the daemon's end too, a read in ask() would see no end of file after
  // the daemon died, and would block.
  if (ends_[1] >= 0) ::close(ends_[1]);
  ends_[1] = -1;
}

std::string AdaptorProbe::ask(const std::string& request) {
  // Held for the whole exchange, so that concurrent callers cannot read each other's replies.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string line = request + "\n";
  if (ends_[0] < 0 || ::write(ends_[0], line.data(), line.size()) != (ssize_t)line.size()) {
    return std::string();
  }
  std::string length;
  // A reset is answered with "1", a line end and "0": the length is 1, the text "0". If the
  // connection ends first, the length stays empty, counts as 0 and gives an empty text.
  for (char c; ::read(ends_[0], &c, 1) == 1 && c != '\n';) length += c;
  std::string text(std::strtoul(length.c_str(), nullptr, 10), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(ends_[0], &text[got], text.size() - got);
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  return text;
}

json AdaptorProbe::report() {
  // With exceptions off, an empty or malformed reply parses to a discarded value, which is no
  // object.
  json parsed = json::parse(ask("state"), nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

json AdaptorProbe::journal() {
  json parsed = json::parse(ask("journal"), nullptr, false);
  return parsed.is_array() ? parsed : json::array();
}

int AdaptorProbe::injectDemotion(const std::string& entryPoint, uint32_t nthCall, int32_t reason) {
  const std::string answer = ask("injectDemotion " + entryPoint + " " + std::to_string(nthCall) +
                                 " " + std::to_string(reason));
  return answer.empty() ? -1 : std::atoi(answer.c_str());
}

int AdaptorProbe::demoteFromThread(uint64_t session, int32_t reason) {
  const std::string answer =
      ask("demoteFromThread " + std::to_string(session) + " " + std::to_string(reason));
  return answer.empty() ? -1 : std::atoi(answer.c_str());
}

bool AdaptorProbe::reset() { return ask("reset") == "0"; }

std::vector<uint64_t> adaptorSessionsOf(const json& report, const std::string& deviceName) {
  std::vector<uint64_t> sessions;
  if (!report.contains("state")) return sessions;
  for (const json& session : report["state"].value("sessions", json::array())) {
    if (deviceName.empty() || session.value("device", "") == deviceName) {
      sessions.push_back(session.value("session", uint64_t{0}));
    }
  }
  return sessions;
}

std::string heldInAdaptor(const json& report, const std::string& deviceName) {
  // The preload sends "state" only together with a true "loaded", so this also guards the lookup
  // below.
  if (!report.value("loaded", false)) return "no adaptor report";
  const json& state = report["state"];
  const std::vector<uint64_t> sessions = adaptorSessionsOf(report, deviceName);
  // Reservations and drivers name a session, not a device, so they are matched through the
  // device's session ids.
  auto ours = [&](const json& holder) {
    return deviceName.empty() ||
           std::find(sessions.begin(), sessions.end(), holder.value("sessionId", uint64_t{0})) !=
               sessions.end();
  };
  std::string held;
  for (const json& session : state.value("sessions", json::array())) {
    if ((deviceName.empty() || session.value("device", "") == deviceName) &&
        !session.value("routes", json::object()).empty()) {
      held += "routes of " + session.value("device", "") + ": " + session["routes"].dump() + "; ";
    }
  }
  const json reservations = state.value("reservations", json::object());
  const json drives = state.value("drives", json::object());
  for (const auto& reservation : reservations.items()) {
    if (ours(reservation.value())) held += "reservation " + reservation.key() + "; ";
  }
  for (const auto& line : drives.items()) {
    for (const json& driver : line.value()) {
      if (ours(driver)) held += "drive " + line.key() + "; ";
    }
  }
  return held.substr(0, 600);
}

}  // namespace zusarn_test
