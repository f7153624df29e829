// Feeds arbitrary bytes to the exported operations as what the daemon sends:
// the frame transport, the checking protocol, the generated client's result
// readers, then the conversion of each reply or failure into the caller's
// status, containers and string array, which are walked through the
// accessors and getters as a program would. The byte before each call picks
// the operation (its method's place in the service, modulo 23) and, above
// that, whether the status holds a warning and which kind of session runs it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "APIv1.h"
#include "ClientSession.h"
#include "json/jsonz.h"
#include "status/ownedStatus.h"
#include "zusarnapi.h"

namespace {

using apache::thrift::transport::TTransportException;
using zusarn::client::ClientSession;
using TerminalList = std::vector<std::map<std::string, zusarn::Attribute>>;

// The daemon's end: reads the fuzzer's bytes, swallows what the client
// writes, and once closed fails as a closed socket does.
class FuzzPeer : public apache::thrift::transport::TVirtualTransport<FuzzPeer> {
 public:
  FuzzPeer(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool isOpen() const override { return !closed_; }
  void close() override { closed_ = true; }
  uint32_t read(uint8_t* buf, uint32_t len) {
    if (closed_) throw TTransportException(TTransportException::NOT_OPEN, "closed");
    const size_t count = std::min<size_t>(len, size_ - position_);
    std::memcpy(buf, data_ + position_, count);
    position_ += count;
    return static_cast<uint32_t>(count);
  }
  void write(const uint8_t*, uint32_t) {
    if (closed_) throw TTransportException(TTransportException::NOT_OPEN, "closed");
  }
  bool exhausted() const { return position_ >= size_; }
  uint8_t nextChoice() { return position_ < size_ ? data_[position_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  bool closed_ = false;
};

// A status must always be text, NUL-filled to its guard.
void checkBuffer(const zuerr::Status& status) {
  if (status.json == nullptr) {
    if (status.capacity != 0) std::abort();
    return;
  }
  if (status.capacity < 2 || status.json[status.capacity - 1] != 'J') std::abort();
  const size_t length = strnlen(status.json, status.capacity - 1);
  if (length == status.capacity - 1) std::abort();
  for (size_t i = length; i + 1 < status.capacity; ++i) {
    if (status.json[i] != '\0') std::abort();
  }
}

// A payload the library wrote itself must be one well-formed object.
void checkLibraryPayload(const zuerr::Status& status) {
  checkBuffer(status);
  if (status.json == nullptr) return;
  // The object's closing bracket is the text's last byte.
  const size_t length = std::strlen(status.json);
  if (length == 0 || jsonz_findEndOfCompound(status.json) != status.json + length - 1) std::abort();
}

class Status : public zuerr::OwnedStatus {
 public:
  explicit Status(bool warning) : OwnedStatus(warning ? 5 : 0, warning ? "{\"w\":1}" : nullptr) {}
  ~Status() { checkBuffer(*this); }
};

// Every attribute of every terminal through both getters: one of them
// refuses with the name in its text, whatever bytes the name holds.
void walkTerminals(const zusarnapi_TerminalContainer* container) {
  const auto& terminals = *reinterpret_cast<const TerminalList*>(container);
  zusarnapi_TerminalIterator it = zusarnapi_TerminalContainer_begin(container);
  for (; !zusarnapi_TerminalIterator_isEnd(container, it); zusarnapi_TerminalIterator_next(&it)) {
    for (const auto& entry : terminals[it]) {
      zuerr::OwnedStatus asString;
      const char* text = zusarnapi_TerminalIterator_getStringAttribute(
          container, it, entry.first.c_str(), &asString);
      if (text != nullptr) (void)std::strlen(text);
      checkLibraryPayload(asString);
      zuerr::OwnedStatus asBool;
      (void)zusarnapi_TerminalIterator_getBoolAttribute(container, it, entry.first.c_str(),
                                                        &asBool);
      checkLibraryPayload(asBool);
    }
  }
  zuerr::OwnedStatus atEnd;
  if (zusarnapi_TerminalIterator_getStringAttribute(container, it, "name", &atEnd) != nullptr) {
    std::abort();
  }
  checkLibraryPayload(atEnd);
}

void walkDevices(const zusarnapi_DeviceContainer* devices) {
  zusarnapi_DeviceIterator it = zusarnapi_DeviceContainer_begin(devices);
  for (; !zusarnapi_DeviceIterator_isEnd(devices, it); zusarnapi_DeviceIterator_next(&it)) {
    (void)std::strlen(zusarnapi_DeviceIterator_getDeviceName(devices, it));
    walkTerminals(zusarnapi_DeviceIterator_getTerminalContainer(devices, it));
  }
}

void walkNames(char** names) {
  for (char** name = names; name != nullptr && *name != nullptr; ++name) {
    (void)std::strlen(*name);
  }
}

// One exported operation; the arguments are fixed, the reply is the fuzzer's.
void callOne(zusarnapi_Session* session, uint8_t method, zuerr_Status* status) {
  static const char* const kNames[] = {"name", "isAlias", nullptr};
  switch (method) {
    case 0: {
      // The handshake's method, which no exported operation calls.
      zusarn::client::ClientSession& s = *reinterpret_cast<ClientSession*>(session);
      try {
        s.call([](zusarn::APIv1Client& client) { client.version("1.0"); });
      } catch (...) {
      }
      break;
    }
    case 1: {
      zusarnapi_RouteAttributes* attributes = zusarnapi_RouteAttributes_new(status);
      zusarnapi_RouteConstraints_setStringConstraint(
          zusarnapi_RouteAttributes_getConstraints(attributes), "c", "v", status);
      (void)zusarnapi_calculateRoute(session, "/A/a", "/B/b", attributes, status);
      zusarnapi_RouteAttributes_destroy(attributes);
      break;
    }
    case 2:
      zusarnapi_reserveRoute(session, 1, status);
      break;
    case 3:
      zusarnapi_programRoute(session, 1, status);
      break;
    case 4:
      zusarnapi_unprogramRoute(session, 1, status);
      break;
    case 5:
      zusarnapi_unreserveRoute(session, 1, status);
      break;
    case 6:
      zusarnapi_destroyRoute(session, 1, status);
      break;
    case 7:
      zusarnapi_destroyImmediateRoute(session, "/A/a", "/B/b", status);
      break;
    case 8:
      zusarnapi_destroyAllImmediateRoutes(session, status);
      break;
    case 9:
      zusarnapi_destroyImmediateRoutesFromSource(session, "/A/a", status);
      break;
    case 10:
      zusarnapi_destroyImmediateRoutesToDest(session, "/B/b", status);
      break;
    case 11: {
      zusarnapi_DeviceContainer* devices = zusarnapi_getRouteInfo(session, 1, status);
      if (devices != nullptr) walkDevices(devices);
      zusarnapi_DeviceContainer_destroy(devices);
      break;
    }
    case 12:
      (void)zusarnapi_getSystemChangeNumber(session, status);
      break;
    case 13:
      (void)zusarnapi_hasTerminalInformationChanged(session, 1, status);
      break;
    case 14: {
      char** names = zusarnapi_getRoutableDevices(session, status);
      walkNames(names);
      zusarnapi_destroyStringArray(names);
      break;
    }
    case 15: {
      zusarnapi_TerminalContainer* terminals =
          zusarnapi_getTerminalNamesAndAttributesForDevice(session, "A", kNames, status);
      if (terminals != nullptr) walkTerminals(terminals);
      zusarnapi_TerminalContainer_destroy(terminals);
      break;
    }
    case 16:
      zusarnapi_resetTerminal(session, "/A/a", "x", status);
      break;
    case 17:
      (void)zusarnapi_calculateResetTerminal(session, "/A/a", "x", status);
      break;
    case 18:
      zusarnapi_initiateDeviceReset(session, "A", status);
      break;
    case 19:
      zusarnapi_completeDeviceReset(session, "A", status);
      break;
    case 20:
      (void)zusarnapi_isDebug(session, status);
      break;
    case 21:
      (void)zusarnapi_validateTerminalURI(session, "/A/a", status);
      break;
    default:
      (void)zusarnapi_areTerminalURIsEqual(session, "/A/a", "/A/a", status);
      break;
  }
}

// Operations that only one kind of session may send.
bool immediateOnly(uint8_t method) { return method >= 7 && method <= 10; }
bool normalOnly(uint8_t method) { return (method >= 14 && method <= 17); }

zusarnapi_Session* handleOf(const std::unique_ptr<ClientSession>& session) {
  return reinterpret_cast<zusarnapi_Session*>(session.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both kinds of session share the one connection, as calls and replies
  // alternate whichever of them sends.
  auto peer = std::make_shared<FuzzPeer>(data, size);
  const std::unique_ptr<ClientSession> normal = ClientSession::onConnection(peer, false);
  const std::unique_ptr<ClientSession> immediate = ClientSession::onConnection(peer, true);
  for (int call = 0; call < 8 && !peer->exhausted(); ++call) {
    const uint8_t choice = peer->nextChoice();
    const uint8_t method = choice % 23;
    const unsigned variant = choice / 23;
    const bool onImmediate = immediateOnly(method) || (!normalOnly(method) && (variant & 2u) != 0);
    Status status((variant & 1u) != 0);
    callOne(handleOf(onImmediate ? immediate : normal), method, &status);
  }
  return 0;
}
