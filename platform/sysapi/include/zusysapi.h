// The system-configuration library's interfaces, as the daemon calls them.
//
// Every object is reference-counted in the IUnknown style: slot 0
// QueryInterface, 1 AddRef, 2 Release, then the slots of each interface in
// declaration order. The slot order is the binary contract with the library,
// so the interfaces declare no destructor and no member may be moved; slots
// named reservedN keep the indexes of the slots after them and answer
// zusys::kNotImplemented.
//
// Results are 32-bit HRESULT-style codes: 0 success, 1 "no" or "nothing",
// negative failure.
//
// Strings the library hands out are NUL-terminated UTF-32, allocated with
// malloc with 4 bytes in front of the first character (they hold the length
// of the text in bytes, without the terminator). The receiver frees such a
// string with zusys::freeString, that is free() at 4 bytes before it.
#ifndef ZUSARN_PLATFORM_SYSAPI_ZUSYSAPI_H
#define ZUSARN_PLATFORM_SYSAPI_ZUSYSAPI_H

#include <cstdint>
#include <cstdlib>

struct ZuGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

inline bool operator==(const ZuGuid& a, const ZuGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}
inline bool operator!=(const ZuGuid& a, const ZuGuid& b) { return !(a == b); }

// {00000000-0000-0000-C000-000000000046}
inline constexpr ZuGuid IID_IUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {3C565452-F242-4F35-A4AD-22AC69BD821B}
inline constexpr ZuGuid IID_IqoSysNotificationHandler = {
    0x3C565452, 0xF242, 0x4F35, {0xA4, 0xAD, 0x22, 0xAC, 0x69, 0xBD, 0x82, 0x1B}};
// {E22C300F-CDCF-4C6F-9F85-F850711CD7F5}
inline constexpr ZuGuid IID_IqoSysFramework = {
    0xE22C300F, 0xCDCF, 0x4C6F, {0x9F, 0x85, 0xF8, 0x50, 0x71, 0x1C, 0xD7, 0xF5}};
// {C995B158-44C6-43DE-A8B0-2FEE0934DBEA}
inline constexpr ZuGuid IID_IqoSysEnumerator = {
    0xC995B158, 0x44C6, 0x43DE, {0xA8, 0xB0, 0x2F, 0xEE, 0x09, 0x34, 0xDB, 0xEA}};
// {27D3AF73-CF46-460C-8457-667315868ED3}
inline constexpr ZuGuid IID_IqoSysItem = {
    0x27D3AF73, 0xCF46, 0x460C, {0x84, 0x57, 0x66, 0x73, 0x15, 0x86, 0x8E, 0xD3}};

namespace zusys {

using Result = int32_t;

constexpr Result kOk = 0;
// The enumeration has nothing to hand out; a property test found no property.
constexpr Result kFalse = 1;
constexpr Result kNotImplemented = static_cast<Result>(0x80004001u);
constexpr Result kNoInterface = static_cast<Result>(0x80004002u);
constexpr Result kPointer = static_cast<Result>(0x80004003u);
constexpr Result kFail = static_cast<Result>(0x80004005u);
constexpr Result kOutOfMemory = static_cast<Result>(0x8007000Eu);
constexpr Result kInvalidArgument = static_cast<Result>(0x80070057u);
// The item has no property of that id.
constexpr Result kPropertyNotFound = static_cast<Result>(0x80047001u);
// The property exists but is not of the type the slot reads.
constexpr Result kPropertyTypeMismatch = static_cast<Result>(0x80047002u);
// A host other than "localhost".
constexpr Result kUnknownHost = static_cast<Result>(0x80047003u);

// Property ids of an item. The per-bus ids add the bus index (below
// kMaximumBusCount) to their base.
constexpr uint32_t kPropertyAdaptorLibraryPath = 0x16002000;  // string
constexpr uint32_t kPropertyDeviceName = 0x16003000;          // string, as the adaptor knows it
constexpr uint32_t kPropertyIsPrivate = 0x1600b000;           // Boolean
constexpr uint32_t kPropertyUserVisibleName = 0x101f000;      // string
constexpr uint32_t kPropertySecondName = 0x1600a000;          // string
constexpr uint32_t kPropertyConnectedBusCount = 0x16004000;   // uint32
constexpr uint32_t kPropertyConnectedBusName = 0x16005000;    // string, + index
constexpr uint32_t kPropertyConnectedBusType = 0x16006000;    // string, + index
constexpr uint32_t kPropertyProvidedBusCount = 0x16007000;    // uint32
constexpr uint32_t kPropertyProvidedBusName = 0x16008000;     // string, + index
constexpr uint32_t kPropertyProvidedBusType = 0x16009000;     // string, + index
// An index of 0x1000 would reach the next base.
constexpr uint32_t kMaximumBusCount = 0x1000;

// Frees a string the library handed out; null is allowed.
inline void freeString(char32_t* text) {
  if (text != nullptr) std::free(reinterpret_cast<char*>(text) - 4);
}

}  // namespace zusys

class IUnknown {
 public:
  // 0 with an AddRef'ed interface in out, or kNoInterface with out null.
  virtual zusys::Result QueryInterface(const ZuGuid& iid, void** out) = 0;
  // Both return the new count; the object is freed with its last reference.
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Implemented by the library's user. The library calls notify, from any of
// its threads, whenever the configuration changes.
class IqoSysNotificationHandler : public IUnknown {
 public:
  // host is "localhost"; changeKind and reserved carry nothing yet.
  virtual zusys::Result notify(const char32_t* host, uint32_t changeKind, void* reserved) = 0;

 protected:
  ~IqoSysNotificationHandler() = default;
};

class IqoSysItem;

class IqoSysEnumerator : public IUnknown {
 public:
  // Slot 3. Hands out up to count items, each with one reference; 0 when all
  // count were handed out, 1 when the enumeration ended first. fetched may be
  // null only when count is 1.
  virtual zusys::Result next(uint32_t count, IqoSysItem** items, uint32_t* fetched) = 0;

 protected:
  ~IqoSysEnumerator() = default;
};

// One device of the system.
class IqoSysItem : public IUnknown {
 public:
  virtual zusys::Result reserved3() = 0;
  // Slot 4: 0 when the item has the property, 1 when it has not.
  virtual zusys::Result hasProperty(uint32_t id) = 0;
  virtual zusys::Result reserved5() = 0;
  virtual zusys::Result reserved6() = 0;
  virtual zusys::Result reserved7() = 0;
  virtual zusys::Result reserved8() = 0;
  virtual zusys::Result reserved9() = 0;
  virtual zusys::Result reserved10() = 0;
  virtual zusys::Result reserved11() = 0;
  virtual zusys::Result reserved12() = 0;
  virtual zusys::Result reserved13() = 0;
  virtual zusys::Result reserved14() = 0;
  // Slot 15: a Boolean property as 0 or 1. out is left alone on failure.
  virtual zusys::Result getBoolProperty(uint32_t id, int32_t* out) = 0;
  virtual zusys::Result reserved16() = 0;
  // Slot 17: an unsigned property. out is left alone on failure.
  virtual zusys::Result getU32Property(uint32_t id, uint32_t* out) = 0;
  virtual zusys::Result reserved18() = 0;
  virtual zusys::Result reserved19() = 0;
  // Slot 20: a string property; out receives a string to free with
  // zusys::freeString, or null on failure.
  virtual zusys::Result getStringProperty(uint32_t id, char32_t** out) = 0;

 protected:
  ~IqoSysItem() = default;
};

class IqoSysFramework : public IUnknown {
 public:
  // Slot 3. host must be "localhost". 0: an enumerator of the devices in out
  // (one reference); 1: the system has no devices; negative: failure.
  virtual zusys::Result enumerate(const char32_t* host, IqoSysEnumerator** out) = 0;
  virtual zusys::Result reserved4() = 0;
  virtual zusys::Result reserved5() = 0;
  virtual zusys::Result reserved6() = 0;
  virtual zusys::Result reserved7() = 0;
  // Slot 8. Registers handler (AddRef'ed) in place of the previous one
  // (Released), or removes it when handler is null. When it returns, no
  // notification of the previous handler is running or will start, except
  // the ones the calling thread is inside. flags must be 0.
  virtual zusys::Result setNotificationHandler(const char32_t* host,
                                               IqoSysNotificationHandler* handler,
                                               uint32_t flags) = 0;

 protected:
  ~IqoSysFramework() = default;
};

extern "C" {
// Out: a new framework with one reference. Negative: no framework.
zusys::Result zusysInstantiateFramework(IqoSysFramework** framework);
}

#endif  // ZUSARN_PLATFORM_SYSAPI_ZUSYSAPI_H
