// The daemon's side of the system-configuration library's object model:
// reference-counted objects with an interface map, the one process-wide lock
// of their counts, and the holder of the strings the library hands out.
//
// Lock order: daemon/lockOrder.h. g_InterLockedIncDec is held only for one
// increment or decrement, never while calling out.
//
// The daemon exports g_InterLockedIncDec and CZUMutex::~CZUMutex to the
// libraries it loads (zusarn.dynlist); their names and the destructor's
// signature must not change.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <new>

#include "zusysapi.h"

// A plain, non-recursive mutex. Its state lives in a record allocated at
// construction, so the object's own layout stays one pointer behind the
// vtable whatever the system mutex's size.
class CZUMutex {
 public:
  CZUMutex() noexcept;
  virtual ~CZUMutex();

  CZUMutex(const CZUMutex&) = delete;
  CZUMutex& operator=(const CZUMutex&) = delete;

  // After a failed set-up both use one process-wide fallback mutex, so what
  // they guard is never changed unlocked.
  void lock() noexcept;
  void unlock() noexcept;

  // False when the record or the system mutex could not be created; start-up
  // checks it so that such a failure ends the daemon at once.
  bool isValid() const noexcept { return record_ != nullptr; }

 private:
  struct Record {
    bool locked;
    pthread_t owner;
    pthread_mutex_t mutex;
  };
  Record* record_;
};

// The lock of every reference count of this runtime, constructed at load.
// Counts changed before it is constructed or after it is destroyed at exit
// (by static objects of other units) take the fallback mutex instead.
extern CZUMutex g_InterLockedIncDec;

// True while g_InterLockedIncDec lives and was set up; start-up fails
// otherwise.
bool comRuntimeReady() noexcept;

// Holds a reference count, which starts at 0.
class CZUComObjectRootBase {
 public:
  int32_t refCount() const noexcept;

  // Runs in the destructor of CZUComObject<T> while the object is whole and
  // its count is pinned at 1; T may hide it to let go of what it holds.
  void finalRelease() noexcept {}

 protected:
  CZUComObjectRootBase() = default;
  ~CZUComObjectRootBase() = default;

  int32_t refCount_ = 0;
};

// Every count changes under g_InterLockedIncDec.
struct CZUComMultiThreadModelNoCS {
  static void lock() noexcept;
  static void unlock() noexcept;
};

template <class ThreadModel>
class CZUComObjectRootEx : public CZUComObjectRootBase {
 public:
  // -1 means the count was already driven below zero or overflowed; going on
  // would free a live object.
  int32_t internalAddRef() noexcept;
  // A count below 1 means a reference was released twice.
  int32_t internalRelease() noexcept;

 protected:
  CZUComObjectRootEx() = default;
  ~CZUComObjectRootEx() = default;
};

extern template class CZUComObjectRootEx<CZUComMultiThreadModelNoCS>;

// One entry of an interface map; a map ends with an entry of kind End.
struct ComInterfaceEntry {
  enum class Kind { End, Simple, Function };
  // Called for a Function entry with (object, requested IID, out, data).
  using Function = zusys::Result (*)(void* object, const ZuGuid& iid, void** out, uintptr_t data);

  const ZuGuid* iid;
  // The interface's offset in the object (Simple) or the function's data word.
  uintptr_t data;
  Kind kind;
  Function function;
};

// The QueryInterface behind every object of this runtime. The first entry of
// the map must be Simple: it answers for IUnknown.
zusys::Result InternalQueryInterface(void* object, const ComInterfaceEntry* map, const ZuGuid& iid,
                                     void** out) noexcept;

// The object that is created: T supplies the interfaces, their work and
// `static const ComInterfaceEntry* interfaceMap()`; this class supplies the
// IUnknown slots.
template <class T>
class CZUComObject : public T {
 public:
  // 0 with a new object of count 0 in out, or kOutOfMemory with out null.
  // Exceptions of T's constructor other than an allocation failure propagate.
  static zusys::Result createInstance(CZUComObject** out) {
    *out = nullptr;
    try {
      *out = new CZUComObject();
    } catch (const std::bad_alloc&) {
      return zusys::kOutOfMemory;
    }
    return zusys::kOk;
  }

  zusys::Result QueryInterface(const ZuGuid& iid, void** out) override {
    return InternalQueryInterface(this, T::interfaceMap(), iid, out);
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(this->internalAddRef()); }
  uint32_t Release() override {
    int32_t count = this->internalRelease();
    if (count == 0) delete this;
    return static_cast<uint32_t>(count);
  }

  virtual ~CZUComObject() {
    // A reference taken and dropped from here on must not delete again.
    this->refCount_ = 1;
    this->finalRelease();
  }

 private:
  CZUComObject() = default;
};

// One string handed out by the system-configuration library: NUL-terminated
// 32-bit characters in a malloc'ed block that starts 4 bytes before them.
class SysapiString {
 public:
  SysapiString() = default;
  ~SysapiString() { release(); }

  SysapiString(const SysapiString&) = delete;
  SysapiString& operator=(const SysapiString&) = delete;

  // The out-parameter of a string read. A string still held is freed first,
  // so reading into the same holder twice leaks nothing.
  char32_t** outAddress() noexcept {
    release();
    return &text_;
  }
  const char32_t* get() const noexcept { return text_; }
  // Frees the block, if any, and empties the holder.
  void release() noexcept;
  // Empties the holder without freeing: the string now belongs elsewhere.
  void clear() noexcept { text_ = nullptr; }

 private:
  char32_t* text_ = nullptr;
};
