// Helpers shared by the library's tests: a description file in a private
// directory, owning interface pointers, a counting notification handler.
#ifndef ZUSARN_PLATFORM_SYSAPI_TESTS_DESCRIBEDSYSTEM_H
#define ZUSARN_PLATFORM_SYSAPI_TESTS_DESCRIBEDSYSTEM_H

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "zusysapi.h"
#include "zusysapiTestControls.h"

namespace sysapi_test {

constexpr char32_t kLocalhost[] = U"localhost";

// Owns one reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(Ref&& other) noexcept : p_(other.release()) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T** out() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A directory of its own with the description file the library is pointed at.
class DescriptionFile {
 public:
  DescriptionFile() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zusysapi-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    directory_ = pattern;
    path_ = directory_ + "/system.json";
    ::setenv("ZUSYSAPI_SYSTEM_FILE", path_.c_str(), 1);
  }
  ~DescriptionFile() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  const std::string& path() const { return path_; }
  const std::string& directory() const { return directory_; }

  // Truncates and writes the file in place.
  void write(const std::string& text) const { writeTo(path_, text); }
  // Writes a sibling file and renames it over the description.
  void replace(const std::string& text) const {
    const std::string temporary = directory_ + "/system.json.new";
    writeTo(temporary, text);
    std::filesystem::rename(temporary, path_);
  }
  void remove() const { std::filesystem::remove(path_); }

 private:
  static void writeTo(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::string directory_;
  std::string path_;
};

// Counts its references and notifications; onNotify runs inside each one.
class CountingHandler final : public IqoSysNotificationHandler {
 public:
  zusys::Result QueryInterface(const ZuGuid& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IqoSysNotificationHandler) {
      AddRef();
      *out = static_cast<IqoSysNotificationHandler*>(this);
      return zusys::kOk;
    }
    *out = nullptr;
    return zusys::kNoInterface;
  }
  uint32_t AddRef() override { return ++references; }
  // The test owns the object; it only checks that the count comes back.
  uint32_t Release() override { return --references; }
  zusys::Result notify(const char32_t*, uint32_t, void*) override {
    ++inside;
    struct Leave {
      std::atomic<int>& inside;
      ~Leave() { --inside; }
    } leave{inside};
    if (onNotify) onNotify();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
    }
    changed_.notify_all();
    return zusys::kOk;
  }

  int callCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Generous: only a hang fails it.
  bool waitForCalls(int atLeast, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_ >= atLeast; });
  }

  std::atomic<int> references{0};
  std::atomic<int> inside{0};
  std::function<void()> onNotify;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

inline Ref<IqoSysFramework> instantiate() {
  Ref<IqoSysFramework> framework;
  if (zusysInstantiateFramework(framework.out()) != zusys::kOk) std::abort();
  return Ref<IqoSysFramework>(framework.release());
}

}  // namespace sysapi_test

#endif  // ZUSARN_PLATFORM_SYSAPI_TESTS_DESCRIBEDSYSTEM_H
