#include "simAdaptor.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "simAdaptorTesting.h"
#include "simsystem/simDescription.h"

namespace zusarn {
namespace simadaptor {

namespace {

using Json = nlohmann::json;
using Out = nlohmann::ordered_json;
using simsystem::AttributeValue;
using simsystem::Connection;
using simsystem::Device;
using simsystem::equalsAsciiFolded;
using simsystem::Terminal;

constexpr const char* kUnit = "simAdaptor";
constexpr const char* kComponent = "simra";
constexpr const char* kSystemVariable = "ZUSARN_SIMPXI_SYSTEM";
constexpr const char* kShareDirFile = "/etc/quorvel/share/share.dir";
constexpr const char* kDefaultShareDir = "/usr/local/quorvel/share";
constexpr const char* kSystemBelowShareDir = "/zusarn/systems/pxi-chassis.json";
// Load tests make millions of calls; the journal keeps the latest ones.
constexpr size_t kJournalLimit = 100000;
// Longest chain of internal connections one route may take.
constexpr size_t kMaximumHops = 6;

constexpr const char* kInvalidParameter = "nZUORSAS100::tStatus::kInvalidParameter";
constexpr const char* kMemoryFull = "zuorsaerr_memoryFull";
constexpr const char* kSoftwareFault = "nZUORSAS100::tStatus::kSoftwareFault";
constexpr const char* kResourceNotFound = "zuorsaerr_resourceNotFound";
constexpr const char* kDeviceAbsent = "zusarn::errors::kErrorDevAbsentOrUnavailable";
constexpr const char* kInvalidTerminal = "zusarn::errors::kErrorInvalidTerm";
constexpr const char* kResourceInUse = "simra::kErrorResourceInUse";
constexpr const char* kInjectedFailure = "simra::kInjectedFailure";
constexpr const char* kNotImplemented = "-50003";

constexpr const char* kMsgUnknownSession = "no such session";
constexpr const char* kMsgSessionDestroyed = "session was destroyed";
constexpr const char* kMsgUnknownTicket = "no such ticket";
constexpr const char* kMsgTicketDestroyed = "ticket was destroyed";
constexpr const char* kMsgReservedTwice = "route is already reserved";
constexpr const char* kMsgNotReserved = "route must be reserved before it is programmed";
constexpr const char* kMsgProgrammedTwice = "route is already programmed";
constexpr const char* kMsgResourceInUse = "resources are reserved by other routes";
constexpr const char* kMsgUnknownIterator = "no such terminal iterator";
constexpr const char* kMsgIteratorAtEnd = "terminal iterator is at its end";
constexpr const char* kMsgNoAttribute = "attribute not implemented";
constexpr const char* kMsgAttributeType = "attribute has another type";
constexpr const char* kMsgNullArgument = "argument must not be null";
constexpr const char* kMsgMalformed = "request text is malformed";
constexpr const char* kMsgUnknownTerminal = "no such terminal on this device";
constexpr const char* kMsgUnknownDevice = "device not in the system description";
constexpr const char* kMsgDescription = "system description unusable";
constexpr const char* kMsgOutOfMemory = "reply allocation failed";
constexpr const char* kMsgInjected = "injected failure";
constexpr const char* kMsgException = "unexpected exception";

enum class RouteState { Calculated, Reserved, Programmed };

const char* stateName(RouteState state) {
  switch (state) {
    case RouteState::Calculated:
      return "calculated";
    case RouteState::Reserved:
      return "reserved";
    case RouteState::Programmed:
      return "programmed";
  }
  return "?";
}

struct Route {
  RouteState state = RouteState::Calculated;
  std::vector<std::string> path;
  std::vector<std::string> resources;  // device-local resources and driven lines
  std::vector<std::string> drives;     // bus lines this route drives once programmed
};

struct Session {
  uint64_t id = 0;
  Device device;
  zusarn_ra_Allocator allocator = nullptr;
  zusarn_ra_DemotionFunc demotionFunc = nullptr;
  zusarn_DemotionContext* context = nullptr;
  std::map<uint32_t, Route> routes;
  std::unordered_set<uint32_t> destroyedTickets;
  std::vector<std::thread> demotionThreads;
};

struct Iterator {
  uint64_t session = 0;
  std::string deviceName;
  std::vector<Terminal> terminals;
  size_t index = 0;
};

struct Holder {
  uint64_t session;
  uint32_t ticket;
  bool operator<(const Holder& other) const {
    return session != other.session ? session < other.session : ticket < other.ticket;
  }
  bool operator==(const Holder& other) const {
    return session == other.session && ticket == other.ticket;
  }
};

struct Driver {
  std::string device;
  Holder route;
};

struct Injection {
  enum class Kind { Failure, Reply, Demotion };
  Kind kind;
  uint32_t remaining;
  int32_t value;
  std::string reply;
};

// What the armed injections ask of one call.
struct Armed {
  bool fail = false;
  int32_t code = 0;
  bool reply = false;
  std::string replyText;
  bool demote = false;
  int32_t reason = 0;
};

// A demotion to raise once the simulator lock is released.
struct PendingDemotion {
  zusarn_ra_DemotionFunc function = nullptr;
  zusarn_DemotionContext* context = nullptr;
  int32_t reason = 0;
  uint64_t session = 0;
  std::string entryPoint;
};

struct EntryPointInfo {
  const char* name;
  bool hasStatus;
  bool hasReply;
  bool canDemote;
};

const EntryPointInfo kEntryPoints[] = {
    {"getAPIVersion", false, false, false},
    {"createSession", true, false, false},
    {"destroySession", false, false, false},
    {"getAllTerminals", true, false, true},
    {"TerminalIterator_next", true, false, true},
    {"TerminalIterator_isEnd", false, false, true},
    {"TerminalIterator_getStringAttribute", true, false, true},
    {"TerminalIterator_destroy", false, false, true},
    {"getHandledConstraints", true, true, true},
    {"calculateRoute", true, true, true},
    {"reserveRoute", true, true, true},
    {"programRoute", true, false, true},
    {"unprogramRoute", false, false, true},
    {"unreserveRoute", false, false, true},
    {"beginExceptionalRouteDestruction", false, false, true},
    {"destroyRoute", false, false, true},
    {"getRouteTerminalPath", true, true, true},
    {"TerminalIterator_getBoolAttribute", true, false, true},
    {"TerminalIterator_getU32Attribute", true, false, true},
    {"TerminalIterator_resetTerminal", true, false, true},
    {"createSessionWithDemotionFunc", true, false, true},
    {"TerminalIterator_calculateResetTerminal", true, false, true},
};

const EntryPointInfo* findEntryPoint(const char* name) {
  if (!name) return nullptr;
  for (const EntryPointInfo& info : kEntryPoints) {
    if (std::strcmp(info.name, name) == 0) return &info;
  }
  return nullptr;
}

std::string dump(const Out& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

bool blocked(const zuerr_Status* status) { return status && status->code < 0; }

void writePayload(zuerr_Status* status, const char* constant, int line, const std::string& message,
                  const Out& details);

void setError(zuerr_Status* status, int32_t code, const char* constant, int line,
              const std::string& message, const Out& details = Out::object()) {
  if (!status || !zuerr_setCode(status, code)) return;
  try {
    writePayload(status, constant, line, message, details);
  } catch (...) {
    // Out of memory while describing the failure: the code alone must do.
  }
}

void writePayload(zuerr_Status* status, const char* constant, int line, const std::string& message,
                  const Out& details) {
  Out debug = Out::object();
  debug["msg"] = message;
  for (auto it = details.begin(); it != details.end(); ++it) debug[it.key()] = it.value();
  Out payload = Out::object();
  payload["error_constant"] = constant;
  payload["file"] = kUnit;
  payload["line"] = line;
  payload["component"] = kComponent;
  payload["simra_debug"] = debug;
  zuerr_setJson(status, dump(payload).c_str());
}

void setAttributeError(zuerr_Status* status, int32_t code, int line, const std::string& name) {
  const char* constant = code == -50003 ? kNotImplemented : "simra::kAttributeError";
  setError(status, code, constant, line, kMsgNoAttribute, Out{{"attribute", name}});
}

std::string sharedDirectory() {
  std::ifstream file(kShareDirFile, std::ios::binary);
  if (!file) return kDefaultShareDir;
  std::ostringstream content;
  content << file.rdbuf();
  std::string dir = content.str();
  while (!dir.empty() && (std::isspace(static_cast<unsigned char>(dir.back())) ||
                          dir.back() == '\0' || dir.back() == '/')) {
    dir.pop_back();
  }
  size_t start = 0;
  while (start < dir.size() && std::isspace(static_cast<unsigned char>(dir[start]))) ++start;
  return dir.substr(start);
}

std::string lineKey(const std::string& busType, const std::string& busName, uint32_t line) {
  return busType + "!!" + busName + "/" + std::to_string(line);
}

// The bus line a connection puts a signal on; a connection from a line
// terminal to itself only passes it along and drives nothing.
std::string drivenLine(const Device& device, const Connection& connection) {
  if (equalsAsciiFolded(connection.from, connection.to)) return std::string();
  const Terminal* to = device.findTerminal(connection.to);
  if (!to || !to->hasBus()) return std::string();
  const AttributeValue* line = to->attribute("busLine");
  uint32_t number = line && line->kind == AttributeValue::Kind::U32 ? line->number : 0;
  return lineKey(to->stringAttribute("busType"), device.busNameOf(*to), number);
}

const Terminal& canonical(const Device& device, const Terminal& terminal) {
  if (!terminal.isAlias()) return terminal;
  const Terminal* target = device.findTerminal(terminal.canonicalName());
  return target ? *target : terminal;
}

class Simulator {
 public:
  ~Simulator() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& entry : sessions) {
        for (auto& thread : entry.second->demotionThreads) threads.push_back(std::move(thread));
      }
      for (auto& thread : orphans) threads.push_back(std::move(thread));
    }
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  // Called without the lock: a thread's demotion may call back into the
  // simulator until it ends.
  void joinAll(std::vector<std::thread>& threads) noexcept {
    for (std::thread& thread : threads) {
      if (!thread.joinable()) continue;
      if (thread.get_id() == std::this_thread::get_id()) {
        // A demotion thread that ends its own session cannot wait for itself;
        // it is joined later, before the library goes away.
        try {
          std::lock_guard<std::mutex> lock(mutex);
          orphans.push_back(std::move(thread));
        } catch (...) {
          thread.detach();
        }
      } else {
        thread.join();
      }
    }
  }

  std::mutex mutex;
  std::string descriptionPathOverride;
  bool hasDescriptionOverride = false;
  uint64_t nextSession = 1;
  uint32_t nextTicket = 1;
  uintptr_t nextIterator = 0x10000;
  std::map<uint64_t, std::unique_ptr<Session>> sessions;
  std::set<uint64_t> endedSessions;
  std::map<uintptr_t, Iterator> iterators;
  std::map<std::string, Holder> reservations;
  std::map<std::string, std::vector<Driver>> drives;
  std::map<std::string, uint64_t> misuse;
  std::map<std::string, uint64_t> calls;
  std::map<std::string, std::vector<Injection>> injections;
  std::vector<Out> journal;
  size_t journalStart = 0;
  std::vector<Out> resets;
  bool enforceReservations = true;
  std::vector<std::thread> orphans;

  // Everything below runs with mutex held.

  void countMisuse(const char* kind) { ++misuse[kind]; }

  void record(Out entry) {
    if (journal.size() < kJournalLimit) {
      journal.push_back(std::move(entry));
    } else {
      journal[journalStart] = std::move(entry);
      journalStart = (journalStart + 1) % kJournalLimit;
    }
  }

  Armed arm(const char* entryPoint) {
    ++calls[entryPoint];
    Armed armed;
    auto found = injections.find(entryPoint);
    if (found == injections.end()) return armed;
    std::vector<Injection>& list = found->second;
    for (auto it = list.begin(); it != list.end();) {
      if (--it->remaining != 0) {
        ++it;
        continue;
      }
      switch (it->kind) {
        case Injection::Kind::Failure:
          armed.fail = true;
          armed.code = it->value;
          break;
        case Injection::Kind::Reply:
          armed.reply = true;
          armed.replyText = it->reply;
          break;
        case Injection::Kind::Demotion:
          armed.demote = true;
          armed.reason = it->value;
          break;
      }
      it = list.erase(it);
    }
    return armed;
  }

  Session* findSession(uint64_t id, zuerr_Status* status, int line) {
    auto it = sessions.find(id);
    if (it != sessions.end()) return it->second.get();
    bool ended = endedSessions.count(id) != 0;
    countMisuse(ended ? "callAfterSessionDestroyed" : "unknownSession");
    setError(status, -52005, kInvalidParameter, line,
             ended ? kMsgSessionDestroyed : kMsgUnknownSession, Out{{"session", id}});
    return nullptr;
  }

  Route* findRoute(Session& session, uint32_t ticket, const char* destroyedKind,
                   zuerr_Status* status, int line) {
    auto it = session.routes.find(ticket);
    if (it != session.routes.end()) return &it->second;
    bool destroyed = session.destroyedTickets.count(ticket) != 0;
    countMisuse(destroyed ? destroyedKind : "unknownTicket");
    setError(status, -52005, kInvalidParameter, line,
             destroyed ? kMsgTicketDestroyed : kMsgUnknownTicket,
             Out{{"session", session.id}, {"ticket", ticket}});
    return nullptr;
  }

  Iterator* findIterator(zusarn_ra_TerminalIterator handle, zuerr_Status* status, int line) {
    auto it = iterators.find(reinterpret_cast<uintptr_t>(handle));
    if (it == iterators.end()) {
      countMisuse("unknownIterator");
      setError(status, -52005, kInvalidParameter, line, kMsgUnknownIterator);
      return nullptr;
    }
    if (sessions.count(it->second.session) == 0) countMisuse("iteratorAfterSessionDestroyed");
    return &it->second;
  }

  const Terminal* currentTerminal(Iterator& iterator, zuerr_Status* status, int line) {
    if (iterator.index < iterator.terminals.size()) return &iterator.terminals[iterator.index];
    countMisuse("iteratorPastEnd");
    setError(status, -52005, kInvalidParameter, line, kMsgIteratorAtEnd);
    return nullptr;
  }

  uint32_t newTicket() {
    uint32_t ticket = nextTicket++;
    if (nextTicket == 0) nextTicket = 1;
    return ticket;
  }

  void releaseReservations(uint64_t session, uint32_t ticket, const Route& route) {
    Holder self{session, ticket};
    for (const std::string& resource : route.resources) {
      auto it = reservations.find(resource);
      if (it != reservations.end() && it->second == self) reservations.erase(it);
    }
  }

  void releaseDrives(uint64_t session, uint32_t ticket, const Route& route) {
    Holder self{session, ticket};
    for (const std::string& line : route.drives) {
      auto it = drives.find(line);
      if (it == drives.end()) continue;
      std::vector<Driver>& drivers = it->second;
      drivers.erase(std::remove_if(drivers.begin(), drivers.end(),
                                   [&](const Driver& d) { return d.route == self; }),
                    drivers.end());
      if (drivers.empty()) drives.erase(it);
    }
  }

  // Takes a reference on the context for the call that will raise it.
  PendingDemotion prepareDemotion(uint64_t sessionId, int32_t reason, const char* entryPoint) {
    PendingDemotion pending;
    auto it = sessions.find(sessionId);
    if (it == sessions.end() || !it->second->demotionFunc || !it->second->context) {
      record(Out{{"call", "demotion"}, {"session", sessionId}, {"skipped", true}});
      return pending;
    }
    pending.function = it->second->demotionFunc;
    pending.context = it->second->context;
    pending.reason = reason;
    pending.session = sessionId;
    pending.entryPoint = entryPoint;
    pending.context->table->addRef(pending.context);
    return pending;
  }
};

Simulator& simulator() {
  static Simulator instance;
  return instance;
}

// Never called with the simulator lock held: with reason 100 the daemon calls
// straight back into this session, possibly destroying it.
void raise(PendingDemotion& pending) noexcept {
  if (!pending.function) return;
  zuerr_Status status = ZUERR_STATUS_INIT;
  pending.function(pending.context, pending.reason, &status);
  try {
    Simulator& sim = simulator();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.record(Out{{"call", "demotion"},
                   {"session", pending.session},
                   {"entryPoint", pending.entryPoint},
                   {"reason", pending.reason},
                   {"code", status.code}});
  } catch (...) {
    // A lost journal entry must not cost the context its reference.
  }
  if (status.json) status.reallocate(&status, 0);
  pending.context->table->release(pending.context);
  pending.function = nullptr;
}

// Hands a reply text to the daemon in a block from its allocator.
bool deliver(zusarn_ra_Allocator allocator, const std::string& reply, char** out,
             zuerr_Status* status) {
  if (!out) return true;
  if (!allocator) {
    setError(status, -52005, kInvalidParameter, __LINE__, kMsgNullArgument);
    return false;
  }
  char* block = static_cast<char*>(allocator(nullptr, reply.size() + 1));
  if (!block) {
    setError(status, -52000, kMemoryFull, __LINE__, kMsgOutOfMemory);
    return false;
  }
  std::memcpy(block, reply.c_str(), reply.size() + 1);
  *out = block;
  return true;
}

void unexpected(zuerr_Status* status, int line, const char* what) noexcept {
  try {
    setError(status, -52003, kSoftwareFault, line, kMsgException, Out{{"what", text(what)}});
  } catch (...) {
    if (status) zuerr_setCode(status, -52003);
  }
}

// Runs an entry point's body; no exception may reach the daemon.
template <typename Result, typename Body>
Result guarded(zuerr_Status* status, Result neutral, Body body) {
  try {
    return body();
  } catch (const std::exception& error) {
    unexpected(status, __LINE__, error.what());
  } catch (...) {
    unexpected(status, __LINE__, "non-standard exception");
  }
  return neutral;
}

template <typename Body>
void guardedVoid(zuerr_Status* status, Body body) {
  guarded<int>(status, 0, [&] {
    body();
    return 0;
  });
}

void failInjected(zuerr_Status* status, const char* entryPoint, int32_t code, int line) {
  setError(status, code, kInjectedFailure, line, kMsgInjected, Out{{"entryPoint", entryPoint}});
}

std::string descriptionPath(Simulator& sim) {
  if (sim.hasDescriptionOverride) return sim.descriptionPathOverride;
  const char* variable = std::getenv(kSystemVariable);
  if (variable && *variable) return variable;
  return sharedDirectory() + kSystemBelowShareDir;
}

// One chain of connections from a seed to a destination.
struct PathChoice {
  bool found = false;
  std::vector<const Connection*> hops;
  std::set<std::string> unmet;
  uint64_t cost = 0;
};

class PathSearch {
 public:
  PathSearch(const Simulator& sim, const Device& device,
             const std::map<std::string, Json>& demanded, bool ignoreReservations)
      : sim(sim), device(device), demanded(demanded), ignoreReservations(ignoreReservations) {}

  PathChoice best(const Terminal& from, const Terminal& to) {
    choice = PathChoice();
    target = &to;
    std::vector<const Connection*> hops;
    if (equalsAsciiFolded(from.name, to.name)) {
      for (const Connection& connection : device.connections) {
        if (equalsAsciiFolded(connection.from, from.name) &&
            equalsAsciiFolded(connection.to, from.name)) {
          hops.push_back(&connection);
          consider(hops);
          hops.pop_back();
        }
      }
      return choice;
    }
    std::vector<std::string> visited{from.name};
    walk(from.name, hops, visited);
    return choice;
  }

 private:
  void walk(const std::string& at, std::vector<const Connection*>& hops,
            std::vector<std::string>& visited) {
    if (hops.size() >= kMaximumHops) return;
    for (const Connection& connection : device.connections) {
      if (!equalsAsciiFolded(connection.from, at)) continue;
      bool seen = false;
      for (const std::string& name : visited) seen = seen || equalsAsciiFolded(name, connection.to);
      if (seen) continue;
      bool arrived = equalsAsciiFolded(connection.to, target->name);
      // A detour over a bus line would drive a line nobody asked for; going
      // out on a line and back is for the daemon's search across devices.
      if (!arrived && isBusTerminal(connection.to)) continue;
      hops.push_back(&connection);
      if (arrived) {
        consider(hops);
      } else {
        visited.push_back(connection.to);
        walk(connection.to, hops, visited);
        visited.pop_back();
      }
      hops.pop_back();
    }
  }

  bool isBusTerminal(const std::string& name) const {
    const Terminal* terminal = device.findTerminal(name);
    return terminal && terminal->hasBus();
  }

  bool available(const std::vector<const Connection*>& hops) const {
    if (ignoreReservations) return true;
    for (const Connection* hop : hops) {
      for (const std::string& resource : hop->resources) {
        if (sim.reservations.count(device.deviceName + "/" + resource)) return false;
      }
      std::string line = drivenLine(device, *hop);
      if (!line.empty() && sim.reservations.count(line)) return false;
    }
    return true;
  }

  void consider(const std::vector<const Connection*>& hops) {
    if (!available(hops)) return;
    std::set<std::string> unmet;
    uint64_t cost = 0;
    for (const Connection* hop : hops) {
      cost += hop->cost;
      for (const std::string& name : hop->cannotMeet) {
        if (demanded.count(name)) unmet.insert(name);
      }
    }
    bool better =
        !choice.found || unmet.size() < choice.unmet.size() ||
        (unmet.size() == choice.unmet.size() &&
         (cost < choice.cost || (cost == choice.cost && hops.size() < choice.hops.size())));
    if (!better) return;
    choice.found = true;
    choice.hops = hops;
    choice.unmet = std::move(unmet);
    choice.cost = cost;
  }

  const Simulator& sim;
  const Device& device;
  const std::map<std::string, Json>& demanded;
  bool ignoreReservations;
  const Terminal* target = nullptr;
  PathChoice choice;
};

struct Seed {
  const Terminal* terminal;
  uint64_t cost;
  std::map<std::string, Json> demanded;
};

bool truthy(const Json& value) { return !value.is_null() && !(value.is_boolean() && !value); }

bool ignoresReservations(const Json& resources) {
  for (const char* list : {"required", "optional"}) {
    auto it = resources.find(list);
    if (it == resources.end() || !it->is_object()) continue;
    auto flag = it->find("calculateIgnoresReservations");
    if (flag != it->end() && flag->is_boolean() && flag->get<bool>()) return true;
  }
  return false;
}

// Registers the tickets an injected possibilities text names, so that the
// daemon's clean-up of them counts as correct use.
void adoptInjectedTickets(Session& session, const std::string& reply) {
  Json parsed = Json::parse(reply, nullptr, false);
  if (!parsed.is_array()) return;
  for (const Json& element : parsed) {
    if (!element.is_object()) continue;
    auto ticket = element.find("ticket");
    if (ticket == element.end() || !ticket->is_number_unsigned() ||
        ticket->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      continue;
    }
    uint32_t number = static_cast<uint32_t>(ticket->get<uint64_t>());
    session.routes.emplace(number, Route());
    session.destroyedTickets.erase(number);
  }
}

}  // namespace

zusarn_ra_Session createSession(bool withDemotion, const char* deviceName,
                                zusarn_ra_Allocator allocator, zusarn_ra_DemotionFunc demotionFunc,
                                zusarn_DemotionContext* demotionContext, zuerr_Status* status) {
  if (blocked(status)) return 0;
  return guarded<zusarn_ra_Session>(status, 0, [&]() -> zusarn_ra_Session {
    Simulator& sim = simulator();
    const char* entryPoint = withDemotion ? "createSessionWithDemotionFunc" : "createSession";
    std::string path;
    Armed armed;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      armed = sim.arm(entryPoint);
      path = descriptionPath(sim);
    }
    auto journal = [&](uint64_t session) {
      std::lock_guard<std::mutex> lock(sim.mutex);
      sim.record(Out{{"call", entryPoint},
                     {"device", text(deviceName)},
                     {"session", session},
                     {"code", status ? status->code : 0}});
    };
    if (armed.fail) {
      failInjected(status, entryPoint, armed.code, __LINE__);
      journal(0);
      return 0;
    }
    if (!deviceName || !allocator) {
      setError(status, -52005, kInvalidParameter, __LINE__, kMsgNullArgument);
      journal(0);
      return 0;
    }
    // Read outside the lock: sessions of other devices go on meanwhile.
    simsystem::SystemDescription system;
    try {
      system = simsystem::loadSystemDescription(path);
    } catch (const simsystem::DescriptionError& error) {
      setError(status, -52006, kResourceNotFound, __LINE__, kMsgDescription,
               Out{{"path", path}, {"reason", error.what()}});
      journal(0);
      return 0;
    }
    const Device* device = system.findDevice(deviceName);
    if (!device) {
      setError(status, -89130, kDeviceAbsent, __LINE__, kMsgUnknownDevice,
               Out{{"deviceName", deviceName}, {"path", path}});
      journal(0);
      return 0;
    }
    auto session = std::make_unique<Session>();
    session->device = *device;
    session->allocator = allocator;
    session->demotionFunc = demotionFunc;
    session->context = demotionContext;
    PendingDemotion pending;
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      id = sim.nextSession++;
      session->id = id;
      sim.sessions[id] = std::move(session);
      sim.record(Out{{"call", entryPoint}, {"device", deviceName}, {"session", id}, {"code", 0}});
      if (armed.demote) pending = sim.prepareDemotion(id, armed.reason, entryPoint);
    }
    raise(pending);
    return id;
  });
}

void destroySession(zusarn_ra_Session session) {
  guardedVoid(nullptr, [&] {
    Simulator& sim = simulator();
    std::vector<std::thread> threads;
    // Declared before the lock, so it runs after the lock is released, on
    // every path: a thread's demotion may call back into the simulator.
    struct Joiner {
      Simulator& sim;
      std::vector<std::thread>& threads;
      ~Joiner() { sim.joinAll(threads); }
    } joiner{sim, threads};
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      sim.arm("destroySession");
      auto it = sim.sessions.find(session);
      if (it == sim.sessions.end()) {
        sim.findSession(session, nullptr, __LINE__);
        sim.record(Out{{"call", "destroySession"}, {"session", session}, {"misuse", true}});
        return;
      }
      Session& record = *it->second;
      if (!record.routes.empty()) {
        sim.misuse["routesLeftAtSessionEnd"] += record.routes.size();
        // The hardware goes with the session: nothing stays driven or held.
        for (auto& entry : record.routes) {
          sim.releaseDrives(session, entry.first, entry.second);
          sim.releaseReservations(session, entry.first, entry.second);
        }
      }
      threads = std::move(record.demotionThreads);
      sim.record(Out{
          {"call", "destroySession"}, {"session", session}, {"routesLeft", record.routes.size()}});
      sim.sessions.erase(it);
      sim.endedSessions.insert(session);
    }
  });
}

zusarn_ra_TerminalIterator getAllTerminals(zusarn_ra_Session session, zuerr_Status* status) {
  if (blocked(status)) return nullptr;
  return guarded<zusarn_ra_TerminalIterator>(status, nullptr, [&]() -> zusarn_ra_TerminalIterator {
    Simulator& sim = simulator();
    PendingDemotion pending;
    zusarn_ra_TerminalIterator handle = nullptr;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      Armed armed = sim.arm("getAllTerminals");
      Session* record = sim.findSession(session, status, __LINE__);
      if (record && armed.fail) failInjected(status, "getAllTerminals", armed.code, __LINE__);
      if (record && !armed.fail) {
        Iterator iterator;
        iterator.session = session;
        iterator.deviceName = record->device.deviceName;
        iterator.terminals = record->device.terminals;
        uintptr_t id = sim.nextIterator;
        sim.nextIterator += 16;
        sim.iterators[id] = std::move(iterator);
        handle = reinterpret_cast<zusarn_ra_TerminalIterator>(id);
      }
      sim.record(Out{
          {"call", "getAllTerminals"}, {"session", session}, {"code", status ? status->code : 0}});
      if (record && armed.demote)
        pending = sim.prepareDemotion(session, armed.reason, "getAllTerminals");
    }
    raise(pending);
    return handle;
  });
}

namespace {

// The common frame of the iterator entry points: lock, arm, find the
// iterator, run body, journal, then raise an armed demotion unlocked.
template <typename Result, typename Body>
Result onIterator(const char* entryPoint, zusarn_ra_TerminalIterator handle, zuerr_Status* status,
                  Result neutral, const char* name, Body body) {
  return guarded<Result>(status, neutral, [&]() -> Result {
    Simulator& sim = simulator();
    PendingDemotion pending;
    Result result = neutral;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      Armed armed = sim.arm(entryPoint);
      Iterator* iterator = sim.findIterator(handle, status, __LINE__);
      if (iterator && armed.fail) {
        failInjected(status, entryPoint, armed.code, __LINE__);
      } else if (iterator) {
        result = body(sim, *iterator);
      }
      Out entry{{"call", entryPoint}, {"iterator", reinterpret_cast<uintptr_t>(handle)}};
      if (name) entry["attribute"] = name;
      if (status) entry["code"] = status->code;
      sim.record(std::move(entry));
      if (iterator && armed.demote) {
        pending = sim.prepareDemotion(iterator->session, armed.reason, entryPoint);
      }
    }
    raise(pending);
    return result;
  });
}

}  // namespace

void iteratorNext(zusarn_ra_TerminalIterator iterator, zuerr_Status* status) {
  if (blocked(status)) return;
  onIterator<int>("TerminalIterator_next", iterator, status, 0, nullptr,
                  [&](Simulator& sim, Iterator& it) {
                    if (sim.currentTerminal(it, status, __LINE__)) ++it.index;
                    return 0;
                  });
}

bool iteratorIsEnd(zusarn_ra_TerminalIterator iterator) {
  return onIterator<bool>(
      "TerminalIterator_isEnd", iterator, nullptr, true, nullptr,
      [&](Simulator&, Iterator& it) { return it.index >= it.terminals.size(); });
}

const char* iteratorGetStringAttribute(zusarn_ra_TerminalIterator iterator, const char* name,
                                       zuerr_Status* status) {
  if (blocked(status)) return nullptr;
  return onIterator<const char*>(
      "TerminalIterator_getStringAttribute", iterator, status, nullptr, name,
      [&](Simulator& sim, Iterator& it) -> const char* {
        const Terminal* terminal = sim.currentTerminal(it, status, __LINE__);
        if (!terminal) return nullptr;
        if (!name) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgNullArgument);
          return nullptr;
        }
        auto error = terminal->attributeErrors.find(name);
        if (error != terminal->attributeErrors.end()) {
          setAttributeError(status, error->second, __LINE__, name);
          return nullptr;
        }
        const AttributeValue* value = terminal->attribute(name);
        if (!value) return nullptr;
        if (value->kind != AttributeValue::Kind::String) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgAttributeType,
                   Out{{"attribute", name}});
          return nullptr;
        }
        return value->text.c_str();
      });
}

bool iteratorGetBoolAttribute(zusarn_ra_TerminalIterator iterator, const char* name,
                              zuerr_Status* status) {
  if (blocked(status)) return false;
  return onIterator<bool>(
      "TerminalIterator_getBoolAttribute", iterator, status, false, name,
      [&](Simulator& sim, Iterator& it) {
        const Terminal* terminal = sim.currentTerminal(it, status, __LINE__);
        if (!terminal) return false;
        if (!name) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgNullArgument);
          return false;
        }
        auto error = terminal->attributeErrors.find(name);
        const AttributeValue* value = terminal->attribute(name);
        if (error != terminal->attributeErrors.end() || !value) {
          setAttributeError(status,
                            error != terminal->attributeErrors.end() ? error->second : -50003,
                            __LINE__, name);
          return false;
        }
        if (value->kind != AttributeValue::Kind::Bool) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgAttributeType,
                   Out{{"attribute", name}});
          return false;
        }
        return value->flag;
      });
}

uint32_t iteratorGetU32Attribute(zusarn_ra_TerminalIterator iterator, const char* name,
                                 zuerr_Status* status) {
  if (blocked(status)) return 0;
  return onIterator<uint32_t>(
      "TerminalIterator_getU32Attribute", iterator, status, 0, name,
      [&](Simulator& sim, Iterator& it) -> uint32_t {
        const Terminal* terminal = sim.currentTerminal(it, status, __LINE__);
        if (!terminal) return 0;
        if (!name) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgNullArgument);
          return 0;
        }
        auto error = terminal->attributeErrors.find(name);
        const AttributeValue* value = terminal->attribute(name);
        if (error != terminal->attributeErrors.end() || !value) {
          setAttributeError(status,
                            error != terminal->attributeErrors.end() ? error->second : -50003,
                            __LINE__, name);
          return 0;
        }
        if (value->kind != AttributeValue::Kind::U32) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgAttributeType,
                   Out{{"attribute", name}});
          return 0;
        }
        return value->number;
      });
}

void iteratorResetTerminal(zusarn_ra_TerminalIterator iterator, const char* typeOfReset,
                           zuerr_Status* status) {
  if (blocked(status)) return;
  onIterator<int>("TerminalIterator_resetTerminal", iterator, status, 0, typeOfReset,
                  [&](Simulator& sim, Iterator& it) {
                    const Terminal* terminal = sim.currentTerminal(it, status, __LINE__);
                    if (!terminal) return 0;
                    if (!typeOfReset) {
                      setError(status, -52005, kInvalidParameter, __LINE__, kMsgNullArgument);
                      return 0;
                    }
                    sim.resets.push_back(Out{{"session", it.session},
                                             {"device", it.deviceName},
                                             {"terminal", terminal->name},
                                             {"typeOfReset", typeOfReset}});
                    return 0;
                  });
}

void iteratorDestroy(zusarn_ra_TerminalIterator iterator) {
  onIterator<int>("TerminalIterator_destroy", iterator, nullptr, 0, nullptr,
                  [&](Simulator&, Iterator&) { return 0; });
  guardedVoid(nullptr, [&] {
    Simulator& sim = simulator();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.iterators.erase(reinterpret_cast<uintptr_t>(iterator));
  });
}

int32_t iteratorCalculateResetTerminal(zusarn_ra_Session session,
                                       zusarn_ra_TerminalIterator iterator, const char* typeOfReset,
                                       zuerr_Status* status) {
  if (blocked(status)) return 0;
  return onIterator<int32_t>(
      "TerminalIterator_calculateResetTerminal", iterator, status, 0, typeOfReset,
      [&](Simulator& sim, Iterator& it) -> int32_t {
        Session* record = sim.findSession(session, status, __LINE__);
        const Terminal* terminal = record ? sim.currentTerminal(it, status, __LINE__) : nullptr;
        if (!terminal) return 0;
        if (!typeOfReset) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgNullArgument);
          return 0;
        }
        uint32_t ticket = sim.newTicket();
        Route route;
        route.path.push_back(terminal->name);
        record->routes[ticket] = route;
        return static_cast<int32_t>(ticket);
      });
}

namespace {

// The common frame of the session entry points.
template <typename Result, typename Body>
Result onSession(const char* entryPoint, zusarn_ra_Session session, uint32_t ticket, bool hasTicket,
                 zuerr_Status* status, Result neutral, Body body) {
  return guarded<Result>(status, neutral, [&]() -> Result {
    Simulator& sim = simulator();
    PendingDemotion pending;
    Result result = neutral;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      Armed armed = sim.arm(entryPoint);
      Session* record = sim.findSession(session, status, __LINE__);
      Out entry{{"call", entryPoint}, {"session", session}};
      if (hasTicket) entry["ticket"] = ticket;
      if (record) result = body(sim, *record, armed, entry);
      if (status) entry["code"] = status->code;
      sim.record(std::move(entry));
      if (record && armed.demote) pending = sim.prepareDemotion(session, armed.reason, entryPoint);
    }
    raise(pending);
    return result;
  });
}

// Reply texts are built under the lock and handed out after it.
struct Reply {
  bool give = false;
  std::string text;
  zusarn_ra_Allocator allocator = nullptr;
};

}  // namespace

void getHandledConstraints(zusarn_ra_Session session, char** reply, zuerr_Status* status) {
  if (blocked(status)) return;
  Reply out;
  onSession<int>("getHandledConstraints", session, 0, false, status, 0,
                 [&](Simulator&, Session& record, Armed& armed, Out&) {
                   out.allocator = record.allocator;
                   out.give = true;
                   if (armed.fail) {
                     failInjected(status, "getHandledConstraints", armed.code, __LINE__);
                     out.text = armed.reply ? armed.replyText : "[]";
                   } else {
                     out.text = armed.reply ? armed.replyText
                                            : dump(Out(record.device.handledConstraints));
                   }
                   return 0;
                 });
  if (out.give) deliver(out.allocator, out.text, reply, status);
}

int32_t calculateRoute(zusarn_ra_Session session, const char* seeds, const char* destinations,
                       const char* resources, char** reply, zuerr_Status* status) {
  if (blocked(status)) return 0;
  Reply out;
  std::vector<uint32_t> created;
  int32_t result = onSession<int32_t>(
      "calculateRoute", session, 0, false, status, 0,
      [&](Simulator& sim, Session& record, Armed& armed, Out& entry) -> int32_t {
        out.allocator = record.allocator;
        if (armed.fail) {
          failInjected(status, "calculateRoute", armed.code, __LINE__);
          out.give = true;
          out.text = armed.reply ? armed.replyText : "[]";
          return 0;
        }
        if (armed.reply) {
          adoptInjectedTickets(record, armed.replyText);
          out.give = true;
          out.text = armed.replyText;
          return 0;
        }
        const Device& device = record.device;
        Json seedList = Json::parse(text(seeds), nullptr, false);
        Json destinationList = Json::parse(text(destinations), nullptr, false);
        Json resourceObject = Json::parse(text(resources), nullptr, false);
        if (!seedList.is_array() || !destinationList.is_array() || !resourceObject.is_object()) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgMalformed);
          return 0;
        }
        std::vector<Seed> seedRecords;
        for (const Json& seed : seedList) {
          auto terminal = seed.is_object() ? seed.find("terminal") : seed.end();
          if (!seed.is_object() || terminal == seed.end() || !terminal->is_string()) {
            setError(status, -52005, kInvalidParameter, __LINE__, kMsgMalformed,
                     Out{{"seed", seed}});
            return 0;
          }
          const Terminal* found = device.findTerminal(terminal->get<std::string>());
          if (!found) {
            setError(status, -89129, kInvalidTerminal, __LINE__, kMsgUnknownTerminal,
                     Out{{"terminal", terminal->get<std::string>()}});
            return 0;
          }
          Seed parsed{found, 0, {}};
          auto cost = seed.find("cost");
          if (cost != seed.end() && cost->is_number_unsigned()) parsed.cost = cost->get<uint64_t>();
          auto constraints = seed.find("constraints");
          if (constraints != seed.end() && constraints->is_object()) {
            for (auto it = constraints->begin(); it != constraints->end(); ++it) {
              if (truthy(it.value())) parsed.demanded[it.key()] = it.value();
            }
          }
          seedRecords.push_back(std::move(parsed));
        }
        std::vector<std::pair<std::string, const Terminal*>> targets;
        for (const Json& destination : destinationList) {
          const Terminal* found = destination.is_string()
                                      ? device.findTerminal(destination.get<std::string>())
                                      : nullptr;
          if (!found) {
            setError(status, destination.is_string() ? -89129 : -52005,
                     destination.is_string() ? kInvalidTerminal : kInvalidParameter, __LINE__,
                     destination.is_string() ? kMsgUnknownTerminal : kMsgMalformed,
                     Out{{"terminal", destination}});
            return 0;
          }
          targets.emplace_back(destination.get<std::string>(), found);
        }
        bool ignore = ignoresReservations(resourceObject);
        Out possibilities = Out::array();
        // One possibility per destination, from the seed that reaches it best:
        // the daemon's choice takes every candidate that meets all constraints
        // as equally good, and cost only separates seeds of one level.
        for (const auto& target : targets) {
          PathChoice best;
          size_t bestSeed = 0;
          uint64_t bestCost = 0;
          for (size_t index = 0; index < seedRecords.size(); ++index) {
            const Seed& seed = seedRecords[index];
            PathSearch search(sim, device, seed.demanded, ignore);
            PathChoice path =
                search.best(canonical(device, *seed.terminal), canonical(device, *target.second));
            if (!path.found) continue;
            uint64_t cost = seed.cost + path.cost;
            if (best.found && (path.unmet.size() > best.unmet.size() ||
                               (path.unmet.size() == best.unmet.size() && cost >= bestCost))) {
              continue;
            }
            best = std::move(path);
            bestSeed = index;
            bestCost = cost;
          }
          if (!best.found) continue;
          const Seed& seed = seedRecords[bestSeed];
          Route route;
          route.path.push_back(seed.terminal->name);
          for (const Connection* hop : best.hops) {
            if (!equalsAsciiFolded(route.path.back(), hop->to)) route.path.push_back(hop->to);
            for (const std::string& resource : hop->resources) {
              route.resources.push_back(device.deviceName + "/" + resource);
            }
            std::string line = drivenLine(device, *hop);
            if (!line.empty()) {
              route.resources.push_back(line);
              route.drives.push_back(line);
            }
          }
          if (!equalsAsciiFolded(route.path.back(), target.second->name)) {
            route.path.push_back(target.second->name);
          }
          uint32_t ticket = sim.newTicket();
          record.routes[ticket] = route;
          created.push_back(ticket);
          Out unmet = Out::object();
          for (const std::string& name : best.unmet) unmet[name] = seed.demanded.at(name);
          Out possibility = Out::object();
          possibility["ticket"] = ticket;
          possibility["cost"] = static_cast<uint32_t>(
              std::min<uint64_t>(bestCost, std::numeric_limits<uint32_t>::max()));
          possibility["indexOfStartingSeed"] = bestSeed;
          possibility["destination"] = target.first;
          possibility["constraints"] = unmet;
          possibilities.push_back(possibility);
        }
        entry["possibilities"] = possibilities.size();
        out.give = true;
        out.text = dump(possibilities);
        // 1 tells the daemon's single-device search to look across devices.
        return possibilities.empty() ? 1 : 0;
      });
  if (out.give && !deliver(out.allocator, out.text, reply, status)) {
    // Nobody will ever destroy tickets the daemon was not told about.
    Simulator& sim = simulator();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto it = sim.sessions.find(session);
    if (it != sim.sessions.end()) {
      for (uint32_t ticket : created) it->second->routes.erase(ticket);
    }
  }
  return result;
}

void reserveRoute(zusarn_ra_Session session, uint32_t ticket, char** conflicts,
                  zuerr_Status* status) {
  if (blocked(status)) return;
  Reply out;
  onSession<int>(
      "reserveRoute", session, ticket, true, status, 0,
      [&](Simulator& sim, Session& record, Armed& armed, Out& entry) {
        out.allocator = record.allocator;
        if (armed.reply) {
          out.give = true;
          out.text = armed.replyText;
        }
        if (armed.fail) {
          failInjected(status, "reserveRoute", armed.code, __LINE__);
          out.give = true;
          if (!armed.reply) out.text = "[]";
          return 0;
        }
        Route* route = sim.findRoute(record, ticket, "ticketUsedAfterDestroy", status, __LINE__);
        if (!route) return 0;
        if (route->state != RouteState::Calculated) {
          sim.countMisuse("reservedTwice");
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgReservedTwice,
                   Out{{"ticket", ticket}});
          return 0;
        }
        Holder self{session, ticket};
        std::set<Holder> holders;
        Out busy = Out::array();
        for (const std::string& resource : route->resources) {
          auto held = sim.reservations.find(resource);
          if (held != sim.reservations.end() && !(held->second == self)) {
            holders.insert(held->second);
            busy.push_back(resource);
          }
        }
        if (!holders.empty() && sim.enforceReservations) {
          Out list = Out::array();
          for (const Holder& holder : holders) {
            list.push_back(Out{{"sessionId", holder.session}, {"ticket", holder.ticket}});
          }
          setError(status, SIMRA_RESOURCE_IN_USE, kResourceInUse, __LINE__, kMsgResourceInUse,
                   Out{{"resources", busy}});
          entry["conflicts"] = list;
          if (!armed.reply) {
            out.give = true;
            out.text = dump(list);
          }
          return 0;
        }
        // Without enforcement a later route takes resources over, as broken
        // hardware would; the double-drive check is there to notice.
        for (const std::string& resource : route->resources) sim.reservations[resource] = self;
        route->state = RouteState::Reserved;
        return 0;
      });
  if (out.give) deliver(out.allocator, out.text, conflicts, status);
}

void programRoute(zusarn_ra_Session session, uint32_t ticket, zuerr_Status* status) {
  if (blocked(status)) return;
  onSession<int>(
      "programRoute", session, ticket, true, status, 0,
      [&](Simulator& sim, Session& record, Armed& armed, Out&) {
        if (armed.fail) {
          failInjected(status, "programRoute", armed.code, __LINE__);
          return 0;
        }
        Route* route = sim.findRoute(record, ticket, "ticketUsedAfterDestroy", status, __LINE__);
        if (!route) return 0;
        if (route->state != RouteState::Reserved) {
          bool twice = route->state == RouteState::Programmed;
          sim.countMisuse(twice ? "programmedTwice" : "programmedBeforeReserved");
          setError(status, -52005, kInvalidParameter, __LINE__,
                   twice ? kMsgProgrammedTwice : kMsgNotReserved, Out{{"ticket", ticket}});
          return 0;
        }
        for (const std::string& line : route->drives) {
          sim.drives[line].push_back(Driver{record.device.deviceName, Holder{session, ticket}});
        }
        route->state = RouteState::Programmed;
        return 0;
      });
}

void unprogramRoute(zusarn_ra_Session session, uint32_t ticket) {
  onSession<int>("unprogramRoute", session, ticket, true, nullptr, 0,
                 [&](Simulator& sim, Session& record, Armed&, Out&) {
                   Route* route =
                       sim.findRoute(record, ticket, "ticketUsedAfterDestroy", nullptr, __LINE__);
                   if (!route) return 0;
                   if (route->state != RouteState::Programmed) {
                     sim.countMisuse("unprogrammedNotProgrammed");
                     return 0;
                   }
                   sim.releaseDrives(session, ticket, *route);
                   route->state = RouteState::Reserved;
                   return 0;
                 });
}

void unreserveRoute(zusarn_ra_Session session, uint32_t ticket) {
  onSession<int>("unreserveRoute", session, ticket, true, nullptr, 0,
                 [&](Simulator& sim, Session& record, Armed&, Out&) {
                   Route* route =
                       sim.findRoute(record, ticket, "ticketUsedAfterDestroy", nullptr, __LINE__);
                   if (!route) return 0;
                   if (route->state == RouteState::Calculated) {
                     sim.countMisuse("unreservedNotReserved");
                     return 0;
                   }
                   if (route->state == RouteState::Programmed) {
                     // A line must not stay driven by a route that holds nothing.
                     sim.countMisuse("unreservedWhileProgrammed");
                     sim.releaseDrives(session, ticket, *route);
                   }
                   sim.releaseReservations(session, ticket, *route);
                   route->state = RouteState::Calculated;
                   return 0;
                 });
}

void beginExceptionalRouteDestruction(zusarn_ra_Session session, uint32_t ticket) {
  onSession<int>("beginExceptionalRouteDestruction", session, ticket, true, nullptr, 0,
                 [&](Simulator& sim, Session& record, Armed&, Out& entry) {
                   Route* route =
                       sim.findRoute(record, ticket, "ticketUsedAfterDestroy", nullptr, __LINE__);
                   if (route) entry["state"] = stateName(route->state);
                   return 0;
                 });
}

void destroyRoute(zusarn_ra_Session session, uint32_t ticket) {
  onSession<int>("destroyRoute", session, ticket, true, nullptr, 0,
                 [&](Simulator& sim, Session& record, Armed&, Out&) {
                   Route* route =
                       sim.findRoute(record, ticket, "ticketDestroyedTwice", nullptr, __LINE__);
                   if (!route) return 0;
                   if (route->state != RouteState::Calculated) {
                     sim.countMisuse("destroyedWhileReserved");
                     sim.releaseDrives(session, ticket, *route);
                     sim.releaseReservations(session, ticket, *route);
                   }
                   record.routes.erase(ticket);
                   record.destroyedTickets.insert(ticket);
                   return 0;
                 });
}

void getRouteTerminalPath(zusarn_ra_Session session, uint32_t ticket, char** reply,
                          zuerr_Status* status) {
  if (blocked(status)) return;
  Reply out;
  onSession<int>("getRouteTerminalPath", session, ticket, true, status, 0,
                 [&](Simulator& sim, Session& record, Armed& armed, Out&) {
                   out.allocator = record.allocator;
                   if (armed.fail) {
                     failInjected(status, "getRouteTerminalPath", armed.code, __LINE__);
                     out.give = true;
                     out.text = armed.reply ? armed.replyText : "[]";
                     return 0;
                   }
                   Route* route =
                       sim.findRoute(record, ticket, "ticketUsedAfterDestroy", status, __LINE__);
                   if (!route) return 0;
                   out.give = true;
                   out.text = armed.reply ? armed.replyText : dump(Out(route->path));
                   return 0;
                 });
  if (out.give) deliver(out.allocator, out.text, reply, status);
}

namespace {

Out routeState(const Route& route) {
  return Out{{"state", stateName(route.state)},
             {"path", route.path},
             {"resources", route.resources},
             {"drives", route.drives}};
}

void print(const std::string& text, char* buffer, size_t size, size_t& length) {
  length = text.size();
  if (!buffer || size == 0) return;
  size_t copied = std::min(size - 1, text.size());
  std::memcpy(buffer, text.data(), copied);
  buffer[copied] = '\0';
}

}  // namespace

}  // namespace simadaptor
}  // namespace zusarn

using zusarn::simadaptor::Injection;
using zusarn::simadaptor::Out;
using zusarn::simadaptor::simulator;

extern "C" {

void simra_test_setDescriptionPath(const char* path) {
  auto& sim = simulator();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.hasDescriptionOverride = path != nullptr;
  sim.descriptionPathOverride = path ? path : "";
}

void simra_test_reset(void) {
  auto& sim = simulator();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.journal.clear();
  sim.journalStart = 0;
  sim.calls.clear();
  sim.misuse.clear();
  sim.injections.clear();
  sim.resets.clear();
  sim.enforceReservations = true;
}

static int inject(const char* entryPoint, uint32_t nthCall, Injection injection) {
  const auto* info = zusarn::simadaptor::findEntryPoint(entryPoint);
  if (!info || nthCall == 0) return -1;
  bool fits = (injection.kind == Injection::Kind::Failure && info->hasStatus) ||
              (injection.kind == Injection::Kind::Reply && info->hasReply) ||
              (injection.kind == Injection::Kind::Demotion && info->canDemote);
  if (!fits) return -1;
  injection.remaining = nthCall;
  try {
    auto& sim = simulator();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.injections[info->name].push_back(injection);
  } catch (...) {
    return -1;
  }
  return 0;
}

int simra_test_injectFailure(const char* entryPoint, uint32_t nthCall, int32_t code) {
  if (code >= 0) return -1;
  return inject(entryPoint, nthCall, Injection{Injection::Kind::Failure, 0, code, {}});
}

int simra_test_injectReply(const char* entryPoint, uint32_t nthCall, const char* replyText) {
  if (!replyText) return -1;
  return inject(entryPoint, nthCall, Injection{Injection::Kind::Reply, 0, 0, replyText});
}

int simra_test_injectDemotion(const char* entryPoint, uint32_t nthCall, int32_t reason) {
  return inject(entryPoint, nthCall, Injection{Injection::Kind::Demotion, 0, reason, {}});
}

int simra_test_demoteFromThread(uint64_t session, int32_t reason) {
  try {
    auto& sim = simulator();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto it = sim.sessions.find(session);
    if (it == sim.sessions.end() || !it->second->demotionFunc || !it->second->context) return -1;
    auto pending = sim.prepareDemotion(session, reason, "thread");
    try {
      it->second->demotionThreads.emplace_back(
          [pending]() mutable { zusarn::simadaptor::raise(pending); });
    } catch (...) {
      pending.context->table->release(pending.context);
      return -1;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

void simra_test_setEnforceReservations(int enforce) {
  auto& sim = simulator();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.enforceReservations = enforce != 0;
}

uint64_t simra_test_misuseCount(const char* kind) {
  auto& sim = simulator();
  std::lock_guard<std::mutex> lock(sim.mutex);
  uint64_t total = 0;
  for (const auto& entry : sim.misuse) {
    if (!kind || entry.first == kind) total += entry.second;
  }
  return total;
}

uint64_t simra_test_callCount(const char* entryPoint) {
  auto& sim = simulator();
  std::lock_guard<std::mutex> lock(sim.mutex);
  auto it = entryPoint ? sim.calls.find(entryPoint) : sim.calls.end();
  return it == sim.calls.end() ? 0 : it->second;
}

size_t simra_test_journal(char* buffer, size_t size) {
  size_t length = 0;
  try {
    auto& sim = simulator();
    std::string text;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      Out list = Out::array();
      for (size_t i = 0; i < sim.journal.size(); ++i) {
        list.push_back(sim.journal[(sim.journalStart + i) % sim.journal.size()]);
      }
      text = zusarn::simadaptor::dump(list);
    }
    zusarn::simadaptor::print(text, buffer, size, length);
  } catch (...) {
    zusarn::simadaptor::print("", buffer, size, length);
  }
  return length;
}

size_t simra_test_state(char* buffer, size_t size) {
  size_t length = 0;
  try {
    auto& sim = simulator();
    std::string text;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      Out state = Out::object();
      Out sessions = Out::array();
      for (const auto& entry : sim.sessions) {
        Out routes = Out::object();
        for (const auto& route : entry.second->routes) {
          routes[std::to_string(route.first)] = zusarn::simadaptor::routeState(route.second);
        }
        sessions.push_back(Out{{"session", entry.first},
                               {"device", entry.second->device.deviceName},
                               {"routes", routes}});
      }
      state["sessions"] = sessions;
      Out reservations = Out::object();
      for (const auto& entry : sim.reservations) {
        reservations[entry.first] =
            Out{{"sessionId", entry.second.session}, {"ticket", entry.second.ticket}};
      }
      state["reservations"] = reservations;
      Out drives = Out::object();
      for (const auto& entry : sim.drives) {
        Out drivers = Out::array();
        for (const auto& driver : entry.second) {
          drivers.push_back(Out{{"device", driver.device},
                                {"sessionId", driver.route.session},
                                {"ticket", driver.route.ticket}});
        }
        drives[entry.first] = drivers;
      }
      state["drives"] = drives;
      state["resets"] = sim.resets;
      state["liveIterators"] = sim.iterators.size();
      state["misuse"] = sim.misuse;
      state["calls"] = sim.calls;
      text = zusarn::simadaptor::dump(state);
    }
    zusarn::simadaptor::print(text, buffer, size, length);
  } catch (...) {
    zusarn::simadaptor::print("", buffer, size, length);
  }
  return length;
}

int simra_test_checkNoDoubleDrive(char* report, size_t size) {
  try {
    auto& sim = simulator();
    Out problems = Out::array();
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      for (const auto& entry : sim.drives) {
        if (entry.second.size() > 1) {
          Out drivers = Out::array();
          for (const auto& driver : entry.second) {
            drivers.push_back(Out{{"device", driver.device},
                                  {"sessionId", driver.route.session},
                                  {"ticket", driver.route.ticket}});
          }
          problems.push_back(
              Out{{"line", entry.first}, {"problem", "driven twice"}, {"drivers", drivers}});
        }
        for (const auto& driver : entry.second) {
          auto held = sim.reservations.find(entry.first);
          if (held == sim.reservations.end() || !(held->second == driver.route)) {
            problems.push_back(Out{{"line", entry.first},
                                   {"problem", "driven without its reservation"},
                                   {"sessionId", driver.route.session},
                                   {"ticket", driver.route.ticket}});
          }
        }
      }
    }
    size_t length = 0;
    zusarn::simadaptor::print(zusarn::simadaptor::dump(problems), report, size, length);
    return static_cast<int>(problems.size());
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
