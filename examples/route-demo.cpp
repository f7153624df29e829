// Connects to a running zusarn daemon's session socket, lists the routable
// devices, then makes one route, shows it and takes it down again.
//
// Usage: route-demo [SOURCE DESTINATION]
// (defaults: /PXI1Slot2/PFI0 /PXI1Slot3/AI/StartTrigger, a route across two
// modules of the example system over a trigger line of the chassis)
#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "APIv1.h"
#include "serviceNames.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;

// The daemon may still be starting; give it a few seconds. A socket whose
// connect failed is not reused.
std::shared_ptr<TFramedTransport> openWithRetries() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto transport =
        std::make_shared<TFramedTransport>(std::make_shared<TSocket>(zusarn::getServiceName()));
    try {
      transport->open();
      return transport;
    } catch (const apache::thrift::TException&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 && argc != 3) {
    std::fprintf(stderr, "Usage: %s [SOURCE DESTINATION]\n", argv[0]);
    return 2;
  }
  const std::string source = argc == 3 ? argv[1] : "/PXI1Slot2/PFI0";
  const std::string destination = argc == 3 ? argv[2] : "/PXI1Slot3/AI/StartTrigger";
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});

  const std::shared_ptr<TFramedTransport> transport = openWithRetries();
  if (!transport) {
    std::fprintf(stderr, "route-demo: no zusarn daemon answers on this machine\n");
    return 1;
  }
  zusarn::APIv1Client client(std::make_shared<TBinaryProtocol>(transport));
  try {
    client.version("1.0");
    std::vector<std::string> devices;
    client.getRoutableDevices(devices);
    std::printf("Routable devices:\n");
    for (const std::string& device : devices) std::printf("  %s\n", device.c_str());

    std::printf("\nRoute %s -> %s\n", source.c_str(), destination.c_str());
    const int32_t ticket = client.calculateRoute(source, destination, zusarn::RouteAttributes());
    std::printf("  calculated, ticket %d\n", ticket);
    client.reserveRoute(ticket);
    std::printf("  reserved\n");
    client.programRoute(ticket);
    std::printf("  programmed, through:\n");
    std::vector<zusarn::DeviceInfo> info;
    client.getRouteInfo(info, ticket);
    for (const zusarn::DeviceInfo& device : info) {
      std::printf("    %s:", device.deviceName.c_str());
      for (const auto& terminal : device.terminals) {
        const auto name = terminal.find("name");
        if (name != terminal.end()) std::printf(" %s", name->second.str_attr.c_str());
      }
      std::printf("\n");
    }
    client.unprogramRoute(ticket);
    client.unreserveRoute(ticket);
    client.destroyRoute(ticket);
    std::printf("  unprogrammed, unreserved and destroyed\n");
  } catch (const zusarn::ThriftStatus& err) {
    std::fprintf(stderr, "route-demo: the daemon refused with %d: %s\n", err.code,
                 err.description.c_str());
    return 1;
  } catch (const apache::thrift::TException& error) {
    std::fprintf(stderr, "route-demo: %s\n", error.what());
    return 1;
  }
  transport->close();
  return 0;
}
