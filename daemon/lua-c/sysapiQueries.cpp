// Device and terminal queries over the published snapshot, and the terminal
// listing and reset that talk to a device's adaptor.
#include <algorithm>
#include <cstring>
#include <exception>

#include "TerminalCursor.h"
#include "status/exception.h"
#include "status/throwError.h"
#include "sysapi.h"

namespace zusarn {
namespace sysapi {

namespace {

constexpr zuerr::Unit kUnit{"lua-c/sysapi", ZU_COMPONENT};
// Fixed values handed to kUnit.at with the errors thrown below; moving the throwing code does not
// change them.
constexpr int kDisplayNameLine = 664;
constexpr int kUnknownAttributeLine = 955;
constexpr int kResetTerminalLine = 910;

constexpr int32_t kAttributeNotImplemented = zuerr::errors::kAttributeNotImplemented.code;
constexpr const char* kPrivate = "private";
constexpr const char* kVisibility = "visibility";

// Builds a string from a, so a must not be null; resetTerminal tests the name before it calls
// this.
bool equalsIgnoringAsciiCase(const char* a, const std::string& b) {
  return asciiFoldedEqual(std::string(a), b);
}

// A terminal that is not owned and sits on a line of a bus whose other end
// has nothing on that line cannot be reached from outside the device. The
// statuses of the three reads are ignored.
std::string applyVisibilityRule(const std::string& value,
                                const routingAdaptorWrapper::RoutingAdaptorWrapper& wrapper,
                                routingAdaptorWrapper::TerminalCursor& cursor) {
  // The bus queries below can throw, for instance when the snapshot cannot be rebuilt. Such a
  // failure ends in the empty handlers and leaves the visibility the adaptor gave, so the listing
  // goes on.
  try {
    if (cursor.boolAttribute("isOwned").value) return value;
    const char* busTypeText = cursor.stringAttribute("busType").value;
    if (!busTypeText) return value;
    const uint32_t busLine = cursor.u32Attribute("busLine").value;
    const std::string busType(busTypeText);
    // This query and the two below each take and release the discovery lock on their own. None is
    // held across the cursor reads above, which call into the adaptor, but the three answers may
    // come from different snapshots.
    const std::vector<std::string> buses = getBusesOfTypeOnDevice(wrapper.deviceId(), busType);
    // The rule needs one definite bus. With none, or with two of the same type, it is open which
    // bus the terminal sits on, and the value stays.
    if (buses.size() != 1) return value;
    const std::vector<std::string> others = queryBusDatabase(wrapper.deviceId(), busType, buses[0]);
    if (others.empty()) return value;
    if (getTerminalsOnBusLine(others[0], busType, busLine, buses[0]).empty()) return kPrivate;
  } catch (const std::exception&) {
  } catch (const zuerr::ExceptionBase&) {
  }
  return value;
}

// Matches the exact spelling, case included; null counts as unknown. The pointer leads into the
// static table, so it stays valid and two results can be compared by address.
const TerminalAttributeRow* findRow(const char* name) {
  if (!name) return nullptr;
  for (const TerminalAttributeRow& row : terminalAttributeTable()) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

routingAdaptorWrapper::WrapperPtr adaptorForDevice(const std::string& deviceId) {
  // The location is copied out and the discovery lock released before getAdaptor runs, because the
  // lock must not be held while calling into an adaptor.
  const AdaptorLocation location = getAdaptorLocation(deviceId);
  return getAdaptor(location.libraryPath, location.deviceName);
}

}  // namespace

// The table is built on the first call and never changed afterwards, which keeps the row pointers
// handed out by findRow valid. A row's kind selects which of its three defaults is used.
const std::vector<TerminalAttributeRow>& terminalAttributeTable() {
  static const std::vector<TerminalAttributeRow> rows = {
      {"isOwned", AttributeKind::Boolean, false, "", 0},
      {"canonicalName", AttributeKind::String, false, "", 0},
      {"visibility", AttributeKind::String, false, "private", 0},
      {"allowBounceOff", AttributeKind::Boolean, false, "", 0},
      {"isExternal", AttributeKind::Boolean, false, "", 0},
      {"name", AttributeKind::String, false, "", 0},
      {"isAlias", AttributeKind::Boolean, false, "", 0},
      {"busType", AttributeKind::String, false, "", 0},
      {"isMaskedOut", AttributeKind::Boolean, false, "", 0},
      {"busName", AttributeKind::String, false, "", 0},
      {"busLine", AttributeKind::Unsigned32, false, "", 0xFFFFFFFFu},
  };
  return rows;
}

std::vector<std::string> getExternalTerminals(const std::string& deviceId) {
  SnapshotLock lock;
  // The result is built before the lock's destructor runs, so the cache is read entirely under the
  // lock. The one-line queries below rely on the same order.
  return terminalInfoCache::getExternalTerminals(deviceId);
}

std::vector<std::string> getExternalTerminalsForBusType(const std::string& deviceId,
                                                        const std::string& busType) {
  SnapshotLock lock;
  return terminalInfoCache::getExternalTerminalsForBusType(deviceId, busType);
}

BusInfo getTerminalBusInfo(const std::string& deviceId, const std::string& terminal) {
  SnapshotLock lock;
  return terminalInfoCache::getBusInfo(deviceId, terminal);
}

bool terminalHasBusName(const std::string& deviceId, const std::string& terminal) {
  SnapshotLock lock;
  // A failed lookup is thrown to the caller, not answered as false.
  return !terminalInfoCache::getBusInfo(deviceId, terminal).busName.empty();
}

bool isTerminalOwned(const std::string& deviceId, const std::string& terminal) {
  SnapshotLock lock;
  return terminalInfoCache::isOwned(deviceId, terminal);
}

bool getAllowBounceOff(const std::string& deviceId, const std::string& terminal) {
  SnapshotLock lock;
  return terminalInfoCache::getAllowBounceOff(deviceId, terminal);
}

std::vector<std::string> getTerminalsOnBusLine(const std::string& deviceId,
                                               const std::string& busType, uint32_t busLine,
                                               const std::string& busName) {
  std::vector<std::string> names;
  SnapshotLock lock;
  // The cache takes the bus name before the line number, the reverse of this function's own
  // parameters.
  terminalInfoCache::getTerminalsOnBusLine(deviceId, busType, busName, busLine, &names);
  return names;
}

std::string getCanonicalTerminalName(const std::string& deviceId, const std::string& terminal) {
  SnapshotLock lock;
  return terminalInfoCache::getCanonicalName(deviceId, terminal);
}

std::string getTerminalName(const std::string& deviceId, const std::string& terminal) {
  SnapshotLock lock;
  return terminalInfoCache::getTerminalName(deviceId, terminal);
}

bool hasTerminal(const std::string& deviceId, const std::string& terminal) {
  SnapshotLock lock;
  return terminalInfoCache::hasTerminal(deviceId, terminal);
}

std::vector<std::string> queryBusDatabase(const std::string& deviceId, const std::string& busType,
                                          const std::string& busName) {
  SnapshotLock lock;
  return lock->busDatabase.query(deviceId, busType, busName);
}

std::vector<std::string> getBusesOfTypeOnDevice(const std::string& deviceId,
                                                const std::string& busType) {
  SnapshotLock lock;
  // The names answered here are what queryBusDatabase expects as its bus name, as
  // applyVisibilityRule uses them.
  return lock->busDatabase.getBusesOfTypeOnDevice(deviceId, busType);
}

AdaptorLocation getAdaptorLocation(const std::string& deviceId) {
  AdaptorLocation location;
  SnapshotLock lock;
  // Throws for an unknown id; unwinding then releases the lock.
  splitDeviceKey(deviceId, &location.libraryPath, &location.deviceName);
  return location;
}

uint32_t getSystemChangeNumber() noexcept {
  try {
    SnapshotLock lock;
    return lock->systemChangeNumber;
  } catch (...) {
  }
  // The rebuild failed: the number of the snapshot still published.
  SystemApiState& s = state();
  // Without a mutex there is no published snapshot to read, and 0 is the answer.
  if (!s.stateMutex) return 0;
  // Takes the mutex directly, because another SnapshotLock would attempt the failed rebuild again.
  // This cannot deadlock with the attempt above: acquireSnapshot does not hold the lock after a
  // throw.
  zuorsa::MutexGuard lock(*s.stateMutex);
  return s.systemChangeNumber;
}

// The first attempt's lock is already released when the handler runs. Raising the counter there
// makes the second SnapshotLock rebuild before the name is tried again. An ambiguous name or a
// failed rebuild takes the same path, so each name that fails costs one more rebuild, and the
// second failure reaches the caller.
std::string resolveDeviceName(const std::string& name) {
  try {
    SnapshotLock lock;
    return resolveDeviceKey(name);
  } catch (const zuerr::ExceptionBase&) {
    // The name may belong to a device that appeared a moment ago.
    state().changeCounter.fetch_add(1);
  }
  SnapshotLock lock;
  return resolveDeviceKey(name);
}

std::string getDisplayName(const std::string& deviceId) {
  SnapshotLock lock;
  auto found = lock->devices.find(deviceId);
  if (found == lock->devices.end()) {
    zuerr::throwError(zuerr::errors::kStatusDeviceNameNotFound, kUnit.at(kDisplayNameLine));
  }
  const SysapiDevice& device = found->second;
  // Private devices and devices without a visible name are shown by their id.
  if (device.isPrivate || device.userVisibleName.empty()) return deviceId;
  return device.userVisibleName;
}

void getRoutableDevices(std::vector<std::string>* out) {
  struct Candidate {
    std::string name;
    std::string libraryPath;
    std::string deviceName;
  };
  // Candidates are copies, since the snapshot may be replaced as soon as the lock is released and
  // before their adaptors are loaded.
  std::vector<Candidate> candidates;
  {
    SnapshotLock lock;
    for (const std::string& name : lock->visibleNames) {
      if (name.empty()) continue;
      try {
        // Throws for an ambiguous or unknown name; the handlers below then drop this one name and
        // the loop goes on.
        auto found = lock->devices.find(resolveDeviceKey(name));
        if (found == lock->devices.end()) continue;
        candidates.push_back(Candidate{name, found->second.libraryPath, found->second.deviceName});
      } catch (const std::exception&) {
      } catch (const zuerr::ExceptionBase&) {
      }
    }
  }
  // Loading an adaptor calls into it, which is never done under the
  // discovery lock.
  out->clear();
  for (const Candidate& candidate : candidates) {
    try {
      // Only success matters here, so the adaptor returned is not kept. A throw skips the push
      // below and leaves the device out.
      getAdaptor(candidate.libraryPath, candidate.deviceName);
      out->push_back(candidate.name);
    } catch (const std::exception&) {
    } catch (const zuerr::ExceptionBase&) {
    }
  }
}

void fillTerminalAttribute(Attribute* entry,
                           const routingAdaptorWrapper::RoutingAdaptorWrapper& wrapper,
                           routingAdaptorWrapper::TerminalCursor& cursor,
                           const TerminalAttributeRow& row) {
  // Only "not implemented" selects the row's default here; every other
  // failure, the version's missing entry points included, is the query's.
  switch (row.kind) {
    case AttributeKind::Boolean: {
      const bool value =
          cursor.boolAttribute(row.name).getOr(row.booleanDefault, {kAttributeNotImplemented});
      entry->__set_attr_type(AttributeType::BOOL);
      entry->__set_bool_attr(value);
      return;
    }
    case AttributeKind::Unsigned32: {
      const uint32_t value =
          cursor.u32Attribute(row.name).getOr(row.unsignedDefault, {kAttributeNotImplemented});
      entry->__set_attr_type(AttributeType::STRING);
      entry->__set_str_attr(std::to_string(value));
      return;
    }
    case AttributeKind::String: {
      const char* text =
          cursor.stringAttribute(row.name).getOr(nullptr, {kAttributeNotImplemented});
      // The row's default applies both when the attribute is not implemented and when the adaptor
      // answers a null text. For visibility that gives "private", which also skips the rule below.
      std::string value = text ? std::string(text) : std::string(row.stringDefault);
      if (std::strcmp(row.name, kVisibility) == 0 && value != kPrivate) {
        value = applyVisibilityRule(value, wrapper, cursor);
      }
      entry->__set_attr_type(AttributeType::STRING);
      entry->__set_str_attr(value);
      return;
    }
  }
}

void getTerminalNamesAndAttributesForDevice(std::vector<TerminalAttributes>* out,
                                            const std::string& deviceId,
                                            const std::vector<const char*>& requestedNames) {
  // A name asked for again fills the same entry with the same answer, so
  // each row is read once: a request that repeats one name many times costs
  // no more adaptor calls than one that names it once.
  std::vector<const TerminalAttributeRow*> rows{findRow("name")};
  for (const char* requested : requestedNames) {
    const TerminalAttributeRow* row = findRow(requested);
    // Names are checked before the adaptor is fetched and before out is cleared, so an unknown
    // name leaves the caller's list untouched.
    if (!row) zuerr::throwError(zuerr::errors::kInvalidParameter, kUnit.at(kUnknownAttributeLine));
    // Equal names yield the same row address. A request for visibility, busLine, visibility gives
    // the rows name, visibility, busLine.
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
  }

  // Declared before the cursor, so the wrapper the cursor works on outlives it.
  routingAdaptorWrapper::WrapperPtr wrapper = adaptorForDevice(deviceId);
  out->clear();

  routingAdaptorWrapper::TerminalCursor cursor(*wrapper);
  while (!cursor.atEnd()) {
    TerminalAttributes attributes;
    for (const TerminalAttributeRow* row : rows) {
      // A failure here ends the whole listing, and out then holds just the terminals finished
      // before it.
      fillTerminalAttribute(&attributes[row->name], *wrapper, cursor, *row);
    }
    out->push_back(std::move(attributes));
    cursor.next();
  }
}

void resetTerminal(const std::string& deviceId, const std::string& terminal,
                   const char* typeOfReset) {
  // Walks the adaptor's own terminals instead of asking the cache, because the reset acts on the
  // cursor's current position.
  routingAdaptorWrapper::WrapperPtr wrapper = adaptorForDevice(deviceId);
  bool found = false;
  {
    routingAdaptorWrapper::TerminalCursor cursor(*wrapper);
    while (!cursor.atEnd()) {
      const char* name = cursor.stringAttribute("name").get();
      // A terminal without a name is passed over. Only ASCII case is ignored, so "pxi_trig2" finds
      // "PXI_Trig2".
      if (name && equalsIgnoringAsciiCase(name, terminal)) {
        // Must come before any further next(), which would move the cursor to another terminal.
        // The walk stops at the first match.
        cursor.resetTerminal(typeOfReset);
        found = true;
        break;
      }
      cursor.next();
    }
  }
  // Checked after the cursor's scope has closed, so the cursor is gone before the error is thrown.
  if (!found) {
    zuerr::throwError(zuerr::errors::kUnqualifiedErrorInvalidTerm, kUnit.at(kResetTerminalLine));
  }
}

}  // namespace sysapi
}  // namespace zusarn
