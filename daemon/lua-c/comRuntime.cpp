#include "comRuntime.h"

#include <cstdlib>
#include <cstring>

#include "quarks/debugOutput.h"

namespace {

constexpr const char* kUnit = "lua-c/comRuntime";
constexpr int kAddRefBrokenLine = 145;
constexpr const char* kAddRefBrokenText = "AddRef on an object whose count is -1";
constexpr int kReleaseBrokenLine = 157;
constexpr const char* kReleaseBrokenText = "Release on an object whose count is below 1";
constexpr int kQueryContractLine = 170;
constexpr const char* kQueryContractText = "QueryInterface without object, out pointer or map";

[[noreturn]] void breakContract(int line, const char* text) {
  zuorsa::debugPrintf("%s: %s\n", kUnit, text);
  zuorsa::halt(zuorsa::DebugLocation{ZU_COMPONENT, kUnit, line}, text);
}

// Both spellings of the IUnknown IID that the library's peers are known to use.
bool isIUnknown(const ZuGuid& iid) {
  static const uint8_t kZero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  static const uint8_t kTail[8] = {0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  static const uint8_t kSwappedTail[8] = {0, 0xC0, 0, 0, 0, 0, 0, 0x46};
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&iid);
  if (std::memcmp(bytes, kZero, 8) != 0) return false;
  return std::memcmp(bytes + 8, kTail, 8) == 0 || std::memcmp(bytes + 8, kSwappedTail, 8) == 0;
}

bool sameIid(const ZuGuid& a, const ZuGuid& b) {
  uint32_t wordsA[4];
  uint32_t wordsB[4];
  static_assert(sizeof(ZuGuid) == sizeof(wordsA), "an IID is four 32-bit words");
  std::memcpy(wordsA, &a, sizeof(wordsA));
  std::memcpy(wordsB, &b, sizeof(wordsB));
  return wordsA[0] == wordsB[0] && wordsA[1] == wordsB[1] && wordsA[2] == wordsB[2] &&
         wordsA[3] == wordsB[3];
}

IUnknown* interfaceAt(void* object, uintptr_t offset) {
  return reinterpret_cast<IUnknown*>(static_cast<char*>(object) + offset);
}

// Constant-initialised: valid before any constructor and after every
// destructor of the process.
pthread_mutex_t g_fallbackMutex = PTHREAD_MUTEX_INITIALIZER;

// The count lock while g_InterLockedIncDec lives and was set up, else null.
// A static object of another unit may count before the lock is constructed
// or after it is destroyed at exit; it then takes the fallback instead of
// touching an object outside its life.
CZUMutex* g_countLock = nullptr;

void lockCounts() {
  if (g_countLock != nullptr) {
    g_countLock->lock();
  } else {
    pthread_mutex_lock(&g_fallbackMutex);
  }
}

void unlockCounts() {
  if (g_countLock != nullptr) {
    g_countLock->unlock();
  } else {
    pthread_mutex_unlock(&g_fallbackMutex);
  }
}

}  // namespace

CZUMutex g_InterLockedIncDec;

namespace {

// Defined right after the lock in the same unit: constructed after it and
// destroyed before it.
struct CountLockLifetime {
  CountLockLifetime() {
    if (g_InterLockedIncDec.isValid()) g_countLock = &g_InterLockedIncDec;
  }
  ~CountLockLifetime() { g_countLock = nullptr; }
} g_countLockLifetime;

}  // namespace

bool comRuntimeReady() noexcept { return g_countLock != nullptr; }

CZUMutex::CZUMutex() noexcept : record_(nullptr) {
  Record* record = static_cast<Record*>(std::calloc(1, sizeof(Record)));
  if (record == nullptr) return;
  if (pthread_mutex_init(&record->mutex, nullptr) != 0) {
    std::free(record);
    return;
  }
  record_ = record;
}

CZUMutex::~CZUMutex() {
  Record* record = record_;
  if (record == nullptr) return;
  record_ = nullptr;
  pthread_mutex_destroy(&record->mutex);
  std::free(record);
}

void CZUMutex::lock() noexcept {
  if (record_ == nullptr) {
    pthread_mutex_lock(&g_fallbackMutex);
    return;
  }
  pthread_mutex_lock(&record_->mutex);
  record_->owner = pthread_self();
  record_->locked = true;
}

void CZUMutex::unlock() noexcept {
  if (record_ == nullptr) {
    pthread_mutex_unlock(&g_fallbackMutex);
    return;
  }
  record_->locked = false;
  record_->owner = pthread_t{};
  pthread_mutex_unlock(&record_->mutex);
}

int32_t CZUComObjectRootBase::refCount() const noexcept {
  lockCounts();
  int32_t count = refCount_;
  unlockCounts();
  return count;
}

void CZUComMultiThreadModelNoCS::lock() noexcept { lockCounts(); }

void CZUComMultiThreadModelNoCS::unlock() noexcept { unlockCounts(); }

// Test and change are one step under the lock: two threads releasing the
// last reference at once must not both see a count of 1.
template <class ThreadModel>
int32_t CZUComObjectRootEx<ThreadModel>::internalAddRef() noexcept {
  ThreadModel::lock();
  if (refCount_ == -1) {
    ThreadModel::unlock();
    breakContract(kAddRefBrokenLine, kAddRefBrokenText);
  }
  int32_t result = ++refCount_;
  ThreadModel::unlock();
  return result;
}

template <class ThreadModel>
int32_t CZUComObjectRootEx<ThreadModel>::internalRelease() noexcept {
  ThreadModel::lock();
  if (refCount_ < 1) {
    ThreadModel::unlock();
    breakContract(kReleaseBrokenLine, kReleaseBrokenText);
  }
  int32_t result = --refCount_;
  ThreadModel::unlock();
  return result;
}

template class CZUComObjectRootEx<CZUComMultiThreadModelNoCS>;

zusys::Result InternalQueryInterface(void* object, const ComInterfaceEntry* map, const ZuGuid& iid,
                                     void** out) noexcept {
  if (object == nullptr || out == nullptr || map == nullptr ||
      map[0].kind != ComInterfaceEntry::Kind::Simple) {
    breakContract(kQueryContractLine, kQueryContractText);
  }
  *out = nullptr;
  if (isIUnknown(iid)) {
    IUnknown* unknown = interfaceAt(object, map[0].data);
    unknown->AddRef();
    *out = unknown;
    return zusys::kOk;
  }
  for (const ComInterfaceEntry* entry = map; entry->kind != ComInterfaceEntry::Kind::End; ++entry) {
    if (entry->iid != nullptr && !sameIid(*entry->iid, iid)) continue;
    if (entry->kind == ComInterfaceEntry::Kind::Simple) {
      // A simple entry without an IID answers for nothing.
      if (entry->iid == nullptr) continue;
      IUnknown* unknown = interfaceAt(object, entry->data);
      unknown->AddRef();
      *out = unknown;
      return zusys::kOk;
    }
    if (entry->function == nullptr) continue;
    zusys::Result result = entry->function(object, iid, out, entry->data);
    if (result == zusys::kOk) return result;
    if (entry->iid != nullptr && result < 0) return result;
  }
  *out = nullptr;
  return zusys::kNoInterface;
}

void SysapiString::release() noexcept {
  if (text_ == nullptr) return;
  std::free(reinterpret_cast<char*>(text_) - 4);
  text_ = nullptr;
}
