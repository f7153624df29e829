#include "systemDescription.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "include/zusysapi.h"

namespace zusysapi {

namespace {

using Json = nlohmann::json;

// Far above any real system; keeps a stray huge file from being read whole.
constexpr off_t kMaximumFileSize = 64 * 1024 * 1024;

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& where, const std::string& what) {
  throw Refusal(where + ": " + what);
}

// Strings travel on as NUL-terminated UTF-32, so an embedded NUL would cut them.
std::string stringAt(const Json& value, const std::string& where, bool nonEmpty) {
  if (!value.is_string()) refuse(where, "must be a string");
  const std::string& text = value.get_ref<const std::string&>();
  if (nonEmpty && text.empty()) refuse(where, "must not be empty");
  if (text.find('\0') != std::string::npos) refuse(where, "must not contain NUL");
  return text;
}

std::vector<DescribedBus> busesAt(const Json& value, const std::string& where) {
  if (!value.is_array()) refuse(where, "must be an array");
  if (value.size() > zusys::kMaximumBusCount) {
    refuse(where, "more than " + std::to_string(zusys::kMaximumBusCount) + " buses");
  }
  std::vector<DescribedBus> buses;
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string at = where + "[" + std::to_string(i) + "]";
    const Json& bus = value[i];
    if (!bus.is_object()) refuse(at, "must be an object");
    if (!bus.contains("type") || !bus.contains("name")) refuse(at, "needs \"type\" and \"name\"");
    buses.push_back(
        {stringAt(bus["type"], at + ".type", true), stringAt(bus["name"], at + ".name", true)});
  }
  return buses;
}

DescribedDevice deviceAt(const Json& value, const std::string& where) {
  if (!value.is_object()) refuse(where, "must be an object");
  if (!value.contains("deviceName")) refuse(where, "needs \"deviceName\"");
  if (!value.contains("adaptor")) refuse(where, "needs \"adaptor\"");
  DescribedDevice device;
  device.deviceName = stringAt(value["deviceName"], where + ".deviceName", true);
  device.adaptorLibraryPath = stringAt(value["adaptor"], where + ".adaptor", true);
  if (value.contains("userVisibleName")) {
    device.hasUserVisibleName = true;
    device.userVisibleName = stringAt(value["userVisibleName"], where + ".userVisibleName", false);
  }
  if (value.contains("secondName")) {
    device.hasSecondName = true;
    device.secondName = stringAt(value["secondName"], where + ".secondName", false);
  }
  if (value.contains("private")) {
    if (!value["private"].is_boolean()) refuse(where + ".private", "must be true or false");
    device.isPrivate = value["private"].get<bool>();
  }
  if (value.contains("connectedBuses")) {
    device.connectedBuses = busesAt(value["connectedBuses"], where + ".connectedBuses");
  }
  if (value.contains("providedBuses")) {
    device.providedBuses = busesAt(value["providedBuses"], where + ".providedBuses");
  }
  return device;
}

DescriptionResult refused(const std::string& why) {
  DescriptionResult result;
  result.error = why;
  return result;
}

}  // namespace

DescriptionResult parseDescription(const std::string& text) {
  const Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded()) return refused("description: not well-formed JSON");
  try {
    if (!root.is_object()) refuse("description", "must be an object");
    if (!root.contains("devices")) refuse("description", "needs \"devices\"");
    const Json& devices = root["devices"];
    if (!devices.is_array()) refuse("devices", "must be an array");
    DescriptionResult result;
    for (size_t i = 0; i < devices.size(); ++i) {
      result.devices.push_back(deviceAt(devices[i], "devices[" + std::to_string(i) + "]"));
    }
    result.ok = true;
    return result;
  } catch (const Refusal& refusal) {
    return refused(refusal.what());
  }
}

DescriptionResult loadDescription(const std::string& path) {
  // Non-blocking, so that a FIFO in the file's place cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      DescriptionResult empty;
      empty.ok = true;
      return empty;
    }
    return refused(path + ": cannot be opened: " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0) return refused(path + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return refused(path + ": not a regular file");
  if (info.st_size > kMaximumFileSize) return refused(path + ": too large");
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return refused(path + ": cannot be read: " + std::strerror(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // The file may grow while it is read.
    if (text.size() > static_cast<size_t>(kMaximumFileSize)) return refused(path + ": too large");
  }
  DescriptionResult result = parseDescription(text);
  if (!result.ok) result.error = path + ": " + result.error;
  return result;
}

}  // namespace zusysapi
