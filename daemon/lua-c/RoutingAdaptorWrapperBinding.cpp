// Binding an adaptor library to the wrapper: the names derived from its path,
// the symbols resolved by entry-point name, and the table filled by version.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "RoutingAdaptorDummies.h"
#include "RoutingAdaptorWrapper.h"
#include "dynlib/dynload.h"
#include "status/ownedStatus.h"
#include "status/throwError.h"

namespace zusarn {
namespace routingAdaptorWrapper {

namespace {

constexpr zuerr::Unit kUnit{"lua-c/RoutingAdaptorWrapper", ZU_COMPONENT};

// The line reported with the error is this constant, not the place of the throw, so moving code
// leaves the payload unchanged.
constexpr int kSymbolTooLongLine = 94;
constexpr const char* kSymbolTooLongText = "adaptorName + baseFnName is too long";

// Nothing checks that Function matches the symbol's real signature; a wrong type here shows only
// when the pointer is called.
template <class Function>
Function symbolAs(void* library, const std::string& adaptorName, const char* entryPoint) {
  return reinterpret_cast<Function>(resolveSymbol(library, adaptorName, entryPoint));
}

}  // namespace

// Cuts the directory, a leading "lib" and everything from the first dot, so "/opt/libabc.so.1"
// gives "abc" and "lib.so" gives an empty name. The result goes into every symbol name, so the
// file name must match the exported functions.
std::string adaptorNameFromPath(const std::string& libraryPath) {
  size_t slash = libraryPath.find_last_of("/\\");
  std::string name = slash == std::string::npos ? libraryPath : libraryPath.substr(slash + 1);
  if (name.size() > 2 && name.compare(0, 3, "lib") == 0) name.erase(0, 3);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

// The slash is added even to an absolute path: "/opt/libabc.so" with "Dev1" gives
// "//opt/libabc.so(Dev1)".
std::string composeDeviceId(const std::string& libraryPath, const std::string& deviceName) {
  return "/" + libraryPath + "(" + deviceName + ")";
}

// Size 0 is handled apart because realloc leaves that case to the implementation. A null pointer
// allocates anew, and when memory runs out the result is null while the old block stays valid.
void* adaptorAllocator(void* pointer, size_t size) {
  if (size == 0) {
    std::free(pointer);
    return nullptr;
  }
  return std::realloc(pointer, size);
}

void* resolveSymbol(void* libraryHandle, const std::string& adaptorName, const char* entryPoint) {
  char symbol[ZUSARN_RA_SYMBOL_BUFFER_SIZE];
  int length = std::snprintf(symbol, sizeof symbol, ZUSARN_RA_SYMBOL_FORMAT, adaptorName.c_str(),
                             entryPoint);
  // snprintf returns the length the full name needs, without the terminator, so a length equal to
  // the buffer size is already cut off and must be refused.
  if (length < 0 || static_cast<size_t>(length) >= sizeof symbol) {
    zuerr::throwError(zuerr::errors::kInvalidParameter, kUnit.at(kSymbolTooLongLine),
                      zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kSymbolTooLongText)
                          .text("adaptorName", adaptorName)
                          .text("baseFnName", entryPoint));
  }
  zuerr::OwnedStatus status;
  void* function = zudynlib_symbol(libraryHandle, symbol, &status);
  // A failed lookup throws, so binding stops at the first entry point the library lacks.
  status.throwIfFailed();
  return function;
}

RoutingAdaptorWrapper::RoutingAdaptorWrapper(const std::string& libraryPath,
                                             const std::string& deviceName)
    : adaptorName_(adaptorNameFromPath(libraryPath)),
      deviceName_(deviceName),
      deviceId_(composeDeviceId(libraryPath, deviceName)) {
  dummies::fillWithDummies(&entryPoints_);
  zuerr::OwnedStatus loadStatus;
  // RTLD_NOW makes unresolved functions fail the load here instead of at some later call.
  library_ = zudynlib_load(libraryPath.c_str(), RTLD_NOW, &loadStatus);
  loadStatus.throwIfFailed();
  try {
    zuerr::throwIfFailed(mutexSetUp_);
    bindEntryPoints();
  } catch (...) {
    // A constructor that throws runs no destructor, so the library must be unloaded here.
    zudynlib_unload(library_);
    library_ = nullptr;
    throw;
  }
}

// Version 1 needs 8 entry points, version 2 needs 21, and any other version 22. Entries not bound
// keep their dummies, so the table has no gaps for older adaptors.
void RoutingAdaptorWrapper::bindEntryPoints() {
  dummies::fillWithDummies(&entryPoints_);
  // Resolved ahead of the table because the version decides which other symbols must exist.
  auto getAPIVersion =
      symbolAs<zusarn_ra_getAPIVersion_fn>(library_, adaptorName_, "getAPIVersion");
  {
    AdaptorCall call;
    apiVersion_ = getAPIVersion();
  }
// Field, function type and symbol name all come from one word, so they cannot drift apart.
#define ZUSARN_RA_BIND(name) \
  entryPoints_.name = symbolAs<zusarn_ra_##name##_fn>(library_, adaptorName_, #name)
  if (apiVersion_ != ZUSARN_RA_API_VERSION_1) {
    if (apiVersion_ != ZUSARN_RA_API_VERSION_2)
      ZUSARN_RA_BIND(TerminalIterator_calculateResetTerminal);
    ZUSARN_RA_BIND(getHandledConstraints);
    ZUSARN_RA_BIND(calculateRoute);
    ZUSARN_RA_BIND(reserveRoute);
    ZUSARN_RA_BIND(programRoute);
    ZUSARN_RA_BIND(unprogramRoute);
    ZUSARN_RA_BIND(unreserveRoute);
    ZUSARN_RA_BIND(beginExceptionalRouteDestruction);
    ZUSARN_RA_BIND(destroyRoute);
    ZUSARN_RA_BIND(getRouteTerminalPath);
    ZUSARN_RA_BIND(TerminalIterator_getBoolAttribute);
    ZUSARN_RA_BIND(TerminalIterator_getU32Attribute);
    ZUSARN_RA_BIND(TerminalIterator_resetTerminal);
    ZUSARN_RA_BIND(createSessionWithDemotionFunc);
  }
  ZUSARN_RA_BIND(getAPIVersion);
  ZUSARN_RA_BIND(createSession);
  ZUSARN_RA_BIND(destroySession);
  ZUSARN_RA_BIND(getAllTerminals);
  ZUSARN_RA_BIND(TerminalIterator_next);
  ZUSARN_RA_BIND(TerminalIterator_isEnd);
  ZUSARN_RA_BIND(TerminalIterator_getStringAttribute);
  ZUSARN_RA_BIND(TerminalIterator_destroy);
#undef ZUSARN_RA_BIND
}

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
