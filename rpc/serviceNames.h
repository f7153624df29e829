// The daemon's two abstract Unix-domain socket names, shared by the daemon and
// the client library so that both build the same bytes.
#pragma once

#include <string>

namespace zusarn {

// Reverse-domain identifier both socket names derive from.
constexpr char kServiceIdentifier[] = "org.zusarn.routing";
constexpr char kImmediateSuffix[] = ".immediate";

// A NUL, the identifier, a NUL: the socket path as the RPC library's sockets
// take it (its length counts both NULs).
inline std::string getServiceName() {
  return std::string(1, '\0') + kServiceIdentifier + std::string(1, '\0');
}

// As getServiceName, with ".immediate" after the identifier.
inline std::string getImmediateServiceName() {
  return std::string(1, '\0') + kServiceIdentifier + kImmediateSuffix + std::string(1, '\0');
}

}  // namespace zusarn
