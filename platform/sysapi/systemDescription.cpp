#include "systemDescription.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "include/zusysapi.h"
#include "simsystem/simDescription.h"

namespace zusysapi {

namespace {

// Far above any real system; keeps a stray huge file from being read whole.
constexpr off_t kMaximumFileSize = 64 * 1024 * 1024;

DescriptionResult refused(const std::string& why) {
  DescriptionResult result;
  result.error = why;
  return result;
}

std::vector<DescribedBus> busesOf(const std::vector<zusarn::simsystem::Bus>& buses) {
  std::vector<DescribedBus> described;
  described.reserve(buses.size());
  for (const zusarn::simsystem::Bus& bus : buses) described.push_back({bus.type, bus.name});
  return described;
}

}  // namespace

DescriptionResult parseDescription(const std::string& text) {
  zusarn::simsystem::SystemDescription system;
  try {
    system = zusarn::simsystem::parseSystemDescription(text);
  } catch (const zusarn::simsystem::DescriptionError& error) {
    return refused(error.what());
  }
  DescriptionResult result;
  for (size_t i = 0; i < system.devices.size(); ++i) {
    const zusarn::simsystem::Device& device = system.devices[i];
    // Bus ids are a base plus the index; one more would read as the next base.
    for (const auto& list : {std::make_pair("connectedBuses", &device.connectedBuses),
                             std::make_pair("providedBuses", &device.providedBuses)}) {
      if (list.second->size() > zusys::kMaximumBusCount) {
        return refused("devices[" + std::to_string(i) + "]." + list.first + ": more than " +
                       std::to_string(zusys::kMaximumBusCount) + " buses");
      }
    }
    DescribedDevice described;
    described.adaptorLibraryPath = device.adaptor;
    described.deviceName = device.deviceName;
    // The format does not tell an empty name from none; both are no property.
    described.hasUserVisibleName = !device.userVisibleName.empty();
    described.userVisibleName = device.userVisibleName;
    described.hasSecondName = !device.secondName.empty();
    described.secondName = device.secondName;
    described.isPrivate = device.isPrivate;
    described.connectedBuses = busesOf(device.connectedBuses);
    described.providedBuses = busesOf(device.providedBuses);
    result.devices.push_back(std::move(described));
  }
  result.ok = true;
  return result;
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
