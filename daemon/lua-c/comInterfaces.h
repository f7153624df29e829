// The two interfaces of the system-configuration library that the daemon
// implements itself: the IUnknown base and the notification handler. Slot
// order is the binary contract with the library, so neither declares a
// virtual destructor and no member may move.
#pragma once

#include <cstdint>

struct ZuGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// {00000000-0000-0000-C000-000000000046}
inline constexpr ZuGuid IID_IUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {3C565452-F242-4F35-A4AD-22AC69BD821B}
inline constexpr ZuGuid IID_IqoSysNotificationHandler = {
    0x3C565452, 0xF242, 0x4F35, {0xA4, 0xAD, 0x22, 0xAC, 0x69, 0xBD, 0x82, 0x1B}};

namespace zusys {
// 32-bit HRESULT-style results: 0 success, negative failure.
using Result = int32_t;
constexpr Result kOk = 0;
constexpr Result kNoInterface = static_cast<Result>(0x80004002u);
constexpr Result kOutOfMemory = static_cast<Result>(0x8007000Eu);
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

// The library calls notify, from any of its threads, whenever the
// configuration changes.
class IqoSysNotificationHandler : public IUnknown {
 public:
  virtual zusys::Result notify(const char32_t* host, uint32_t changeKind, void* reserved) = 0;

 protected:
  ~IqoSysNotificationHandler() = default;
};
