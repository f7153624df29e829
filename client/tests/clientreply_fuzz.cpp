// Feeds arbitrary bytes to the session's reply reading as what the daemon
// sends: the frame transport, the checking protocol and the generated
// client's result readers. The first byte of each call picks the method.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <thrift/Thrift.h>
#include <thrift/transport/TVirtualTransport.h>

#include "APIv1.h"
#include "ReplyCheckingProtocol.h"
#include "ReplyFrameTransport.h"

namespace {

// Reads the fuzzer's bytes; swallows what the client writes.
class FuzzPeer : public apache::thrift::transport::TVirtualTransport<FuzzPeer> {
 public:
  // Keeps a pointer to the fuzzer's buffer without copying it, so the peer must not be used after
  // the fuzzer's call returns.
  FuzzPeer(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool isOpen() const override { return true; }
  // Hands out at most what is left. With 3 bytes left, a request for 4 gets 3 and the next one
  // gets 0, which Thrift's readAll takes as the end of the stream and turns into an exception.
  // position_ never passes size_, so the subtraction cannot wrap.
  uint32_t read(uint8_t* buf, uint32_t len) {
    const size_t count = std::min<size_t>(len, size_ - position_);
    std::memcpy(buf, data_ + position_, count);
    position_ += count;
    return static_cast<uint32_t>(count);
  }
  void write(const uint8_t*, uint32_t) {}
  bool exhausted() const { return position_ >= size_; }
  // Takes the choice from the same stream as the replies, so the input alternates between a method
  // byte and the bytes that call reads.
  uint8_t nextChoice() { return position_ < size_ ? data_[position_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// The arguments are fixed, since only the replies are under test. The output containers are local,
// so no call sees what an earlier one filled in.
void callOne(zusarn::APIv1Client& client, uint8_t choice) {
  std::vector<zusarn::DeviceInfo> devices;
  std::vector<std::string> names;
  std::vector<std::map<std::string, zusarn::Attribute>> terminals;
  // Cases 0 to 21 and the default make 23 choices: byte 45 gives 45 % 23 = 22, the default. A new
  // case needs a larger divisor, or it is never reached.
  switch (choice % 23) {
    case 0:
      client.version("1.0");
      break;
    case 1:
      client.calculateRoute("/A/a", "/B/b", zusarn::RouteAttributes());
      break;
    case 2:
      client.reserveRoute(1);
      break;
    case 3:
      client.programRoute(1);
      break;
    case 4:
      client.unprogramRoute(1);
      break;
    case 5:
      client.unreserveRoute(1);
      break;
    case 6:
      client.destroyRoute(1);
      break;
    case 7:
      client.destroyImmediateRoute("/A/a", "/B/b");
      break;
    case 8:
      client.destroyAllImmediateRoutes();
      break;
    case 9:
      client.destroyImmediateRoutesFromSource("/A/a");
      break;
    case 10:
      client.destroyImmediateRoutesToDest("/B/b");
      break;
    case 11:
      client.getRouteInfo(devices, 1);
      break;
    case 12:
      client.getSystemChangeNumber();
      break;
    case 13:
      client.hasTerminalInformationChanged(1);
      break;
    case 14:
      client.getRoutableDevices(names);
      break;
    case 15:
      client.getTerminalNamesAndAttributesForDevice(terminals, "A", {"name"});
      break;
    case 16:
      client.resetTerminal("/A/a", "x");
      break;
    case 17:
      client.calculateResetTerminal("/A/a", "x");
      break;
    case 18:
      client.initiateDeviceReset("A");
      break;
    case 19:
      client.completeDeviceReset("A");
      break;
    case 20:
      client.isDebug();
      break;
    case 21:
      client.validateTerminalURI("/A/a");
      break;
    default:
      client.areTerminalURIsEqual("/A/a", "/A/a");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Everything is built anew for each input, so a result depends on that input alone and can be
  // reproduced from it.
  auto peer = std::make_shared<FuzzPeer>(data, size);
  auto transport = std::make_shared<zusarn::client::ReplyFrameTransport>(peer);
  auto protocol = std::make_shared<zusarn::client::ReplyCheckingProtocol>(transport);
  zusarn::APIv1Client client(protocol);
  // As a session: calls go on after replies read to their end, and stop at
  // the first failure in mid-message.
  for (int call = 0; call < 8 && !peer->exhausted(); ++call) {
    // The first two types also derive from std::exception, so they must be caught before it, or a
    // complete error reply would end the loop. An exception of another kind escapes and is
    // reported by the fuzzer.
    try {
      callOne(client, peer->nextChoice());
    } catch (const zusarn::ThriftStatus&) {
    } catch (const apache::thrift::TApplicationException&) {
    } catch (const std::exception&) {
      break;
    }
  }
  return 0;
}
