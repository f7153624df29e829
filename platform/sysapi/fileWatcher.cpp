#include "fileWatcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "notificationHub.h"

namespace zusysapi {

namespace {

constexpr uint32_t kFileEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;
// The directory itself went away or was unmounted: nothing more will come.
constexpr uint32_t kDirectoryGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

void splitPath(const std::string& path, std::string& directory, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    directory = ".";
    name = path;
  } else {
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

}  // namespace

// What the thread uses; it keeps its own share so that the watcher may be
// destroyed from the thread itself.
struct FileWatcher::Channel {
  int inotifyFd = -1;
  int stopFd = -1;
  std::string name;
  std::shared_ptr<NotificationHub> hub;

  ~Channel() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
  }
};

namespace {

// True while the directory can still report changes.
bool readEvents(const FileWatcher::Channel& channel, bool& changed) {
  alignas(struct inotify_event) char buffer[16384];
  const ssize_t got = ::read(channel.inotifyFd, buffer, sizeof buffer);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  bool alive = true;
  for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
    // The kernel dropped events: the file may have changed unseen.
    if (event->mask & IN_Q_OVERFLOW) changed = true;
    if (event->mask & kDirectoryGone) {
      changed = true;
      alive = false;
    }
    if ((event->mask & kFileEvents) && event->len > 0 &&
        std::strncmp(event->name, channel.name.c_str(), event->len) == 0 &&
        channel.name.size() < event->len) {
      changed = true;
    }
    offset += sizeof(inotify_event) + event->len;
  }
  return alive;
}

void watch(std::shared_ptr<FileWatcher::Channel> channel) {
  pollfd fds[2] = {{channel->inotifyFd, POLLIN, 0}, {channel->stopFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    bool changed = false;
    const bool alive = readEvents(*channel, changed);
    if (changed) channel->hub->deliver();
    if (!alive) {
      // Nothing more to watch; wait only for the stop.
      fds[0].fd = -1;
    }
  }
}

}  // namespace

std::unique_ptr<FileWatcher> FileWatcher::start(const std::string& path,
                                                std::shared_ptr<NotificationHub> hub) {
  auto channel = std::make_shared<Channel>();
  std::string directory;
  splitPath(path, directory, channel->name);
  if (channel->name.empty()) return nullptr;
  channel->hub = std::move(hub);
  channel->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (channel->inotifyFd < 0) return nullptr;
  if (::inotify_add_watch(channel->inotifyFd, directory.c_str(),
                          kFileEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    return nullptr;
  }
  channel->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (channel->stopFd < 0) return nullptr;
  // The thread inherits a full mask: the process's signals belong to the
  // process's own threads, not to a library's.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::unique_ptr<FileWatcher> watcher(new FileWatcher(channel));
  try {
    watcher->thread_ = std::thread(watch, std::move(channel));
    pthread_setname_np(watcher->thread_.native_handle(), "zusysapi watch");
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return watcher;
}

FileWatcher::FileWatcher(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

FileWatcher::~FileWatcher() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  while (::write(channel_->stopFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed from inside one of its own notifications: the thread sees the
    // stop when that returns and ends on its own.
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace zusysapi
