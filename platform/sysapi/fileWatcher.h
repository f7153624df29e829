// Watches the description file through its directory, so that an edit in
// place, a rename over the file and its removal are all seen, and delivers
// one notification for every batch of such events on its own thread.
#ifndef ZUSARN_PLATFORM_SYSAPI_FILEWATCHER_H
#define ZUSARN_PLATFORM_SYSAPI_FILEWATCHER_H

#include <memory>
#include <string>
#include <thread>

namespace zusysapi {

class NotificationHub;

class FileWatcher {
 public:
  // Null when the file's directory cannot be watched (it does not exist, or
  // inotify is out of instances); the file is then still read, just not followed.
  static std::unique_ptr<FileWatcher> start(const std::string& path,
                                            std::shared_ptr<NotificationHub> hub);
  ~FileWatcher();

  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  struct Channel;

 private:
  explicit FileWatcher(std::shared_ptr<Channel> channel);

  std::shared_ptr<Channel> channel_;
  std::thread thread_;
};

}  // namespace zusysapi

#endif  // ZUSARN_PLATFORM_SYSAPI_FILEWATCHER_H
