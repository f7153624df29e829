/*
 * Simulates a routing adaptor in memory: sessions opened on a device of a system description
 * search for routes, hand out tickets for them and take each ticket through reserve, program and
 * the way back. The entry points share one Simulator and its mutex. Under the lock a call is
 * counted against the armed injections, its session, ticket or iterator is looked up, the tables
 * change and a journal entry is written. Reply texts and demotions go out after the lock is
 * released, because their receivers may call back in. Calls in the wrong order are counted as
 * misuse and, where the entry point has a status, reported through it. The simra_test functions at
 * the end arm injections and read the same tables back as text.
 */
#include "simAdaptor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "simAdaptorTestControls.h"
#include "simExchange.h"
#include "simJournal.h"
#include "simRouting.h"
#include "simTickets.h"
#include "simsystem/defaultSystem.h"
#include "simsystem/simDescription.h"

namespace zusarn {
namespace simadaptor {

namespace {

using Json = nlohmann::json;
using Out = nlohmann::ordered_json;
using simsystem::AttributeValue;
using simsystem::Device;
using simsystem::equalsAsciiFolded;
using simsystem::Terminal;

// Both names go into each error payload that writePayload builds, as its file and component
// members.
constexpr const char* kUnit = "simAdaptor";
constexpr const char* kComponent = "simra";
constexpr const char* kSystemVariable = "ZUSARN_SIMPXI_SYSTEM";
constexpr const char* kShareDirFile = "/etc/quorvel/share/share.dir";
constexpr const char* kDefaultShareDir = "/usr/local/quorvel/share";

// Symbols for the error_constant member of a payload. The numeric code is passed to setError
// separately, so symbol and number must be kept in step by hand at each call, for example
// kInvalidParameter with -52005 and kDeviceAbsent with -89130.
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

// A route climbs one step at a time: reserveRoute accepts only Calculated and programRoute only
// Reserved. On the way back unprogramRoute returns it to Reserved and unreserveRoute to
// Calculated. Skipping a step downwards is tolerated, but counted as misuse, and whatever the
// route still drives or holds is released.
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
  // Reached only by a value that is none of the enumerators; without it the function would end
  // without a return value.
  return "?";
}

// Resources and lines are named by the session's routing model, which
// outlives every route of the session.
struct Route {
  RouteState state = RouteState::Calculated;
  // Terminal names from source to destination, as getRouteTerminalPath reports them. It stays
  // empty for a route adopted from an injected reply.
  std::vector<std::string> path;
  std::vector<const std::string*> resources;  // device-local resources and driven lines
  // Each entry is the last key held by a hop that drives a line, so it is among the resources as
  // well. simra_test_checkNoDoubleDrive depends on this when it looks up a driven line in the
  // reservations under the same name.
  std::vector<const std::string*> drives;     // bus lines this route drives once programmed
};

// A thread of the simulator's own that raises one demotion.
struct DemotionThread {
  std::thread thread;
  // Shared with the running thread, which sets it once raise has returned.
  // simra_test_demoteFromThread joins a thread under the simulator lock only when this is set,
  // since a thread still inside raise may be waiting for that lock.
  std::shared_ptr<std::atomic<bool>> done;
};

// Everything the simulator knows about one open session. The member device must stay declared
// before routing, because members are initialized in declaration order and routing is built over
// *device. The Simulator holds sessions through unique_ptr, so their addresses stay put while
// other sessions come and go.
struct Session {
  explicit Session(std::shared_ptr<const Device> described)
      : device(std::move(described)), routing(*device) {}

  uint64_t id = 0;
  std::shared_ptr<const Device> device;
  RoutingModel routing;  // over *device
  // Supplies the blocks in which reply texts are handed out; createSession refuses a session
  // without one.
  zusarn_ra_Allocator allocator = nullptr;
  // Either this or the context may be null. prepareDemotion then journals the demotion as skipped
  // and nothing is raised.
  zusarn_ra_DemotionFunc demotionFunc = nullptr;
  zusarn_DemotionContext* context = nullptr;
  std::map<uint32_t, Route> routes;
  std::vector<DemotionThread> demotionThreads;
};

// Shares the device with its session, so that it still answers, as a
// misuse, once the session has ended.
struct Iterator {
  // An id and not a pointer, so that findIterator can still ask whether the session exists after
  // it was erased.
  uint64_t session = 0;
  std::shared_ptr<const Device> device;
  // Position in device->terminals; equal to the number of terminals once the iterator is at its
  // end.
  size_t index = 0;
};

// Names one route across all sessions; a ticket is looked up within its session, so the number
// alone would not do. The ordering lets reserveRoute gather holders in a set: a route that holds
// three contested resources is listed as one conflict, not three.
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

// One entry in the list of drivers of a line. The device name is there for the reports;
// releaseDrives finds its entries by the route alone.
struct Driver {
  std::string device;
  Holder route;
};

// One armed disturbance of a later call. The member value holds the error code of a Failure or the
// reason of a Demotion and is unused by a Reply, whose text is in reply. The member remaining
// counts down to the call it strikes: 1 means the next one.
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
  // Null means there is nothing to raise, which is the state of a default-constructed object.
  // raise sets it back to null, so that a second raise of the same object neither calls the
  // function nor releases the context again.
  zusarn_ra_DemotionFunc function = nullptr;
  zusarn_DemotionContext* context = nullptr;
  int32_t reason = 0;
  uint64_t session = 0;
  std::string entryPoint;
};

// The three flags decide which injections an entry point accepts: hasStatus admits a Failure,
// hasReply a Reply and canDemote a Demotion. The function inject refuses the rest, so nobody arms
// something that the entry point could not carry out.
struct EntryPointInfo {
  const char* name;
  bool hasStatus;
  bool hasReply;
  bool canDemote;
};

// In the order of kEntryPoints.
enum Entry : size_t {
  // The values index kEntryPoints and the calls and injections arrays of the Simulator, so a new
  // entry point needs a row at the same position in the table.
  kGetAPIVersion,
  kCreateSession,
  kDestroySession,
  kGetAllTerminals,
  kIteratorNext,
  kIteratorIsEnd,
  kIteratorGetStringAttribute,
  kIteratorDestroy,
  kGetHandledConstraints,
  kCalculateRoute,
  kReserveRoute,
  kProgramRoute,
  kUnprogramRoute,
  kUnreserveRoute,
  kBeginExceptionalRouteDestruction,
  kDestroyRoute,
  kGetRouteTerminalPath,
  kIteratorGetBoolAttribute,
  kIteratorGetU32Attribute,
  kIteratorResetTerminal,
  kCreateSessionWithDemotionFunc,
  kIteratorCalculateResetTerminal,
  // Serves both as the size of the arrays and as the answer of findEntryPoint for an unknown name;
  // it must stay last.
  kEntryCount
};

// Columns are name, hasStatus, hasReply and canDemote. The row of programRoute, for instance,
// accepts an injected failure or demotion but refuses an injected reply. The names also appear in
// the journal and are what tests pass to the injection and counting functions.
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

// Catches a missing or surplus row. Two rows in the wrong order would still compile and would mix
// up names and flags.
static_assert(sizeof kEntryPoints / sizeof kEntryPoints[0] == kEntryCount, "one name per entry");

const char* entryName(Entry entry) { return kEntryPoints[entry].name; }

// kEntryCount when name is no entry point.
Entry findEntryPoint(const char* name) {
  // A null name counts as unknown: simra_test_callCount then answers 0 and inject returns -1, and
  // strcmp never sees the null pointer.
  if (!name) return kEntryCount;
  for (size_t i = 0; i < kEntryCount; ++i) {
    if (std::strcmp(kEntryPoints[i].name, name) == 0) return static_cast<Entry>(i);
  }
  return kEntryCount;
}

// Writes the value on one line without indentation. Bytes that are not valid UTF-8 are replaced
// and do not raise an exception, which matters because names from callers end up in error
// payloads.
std::string dump(const Out& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Turns null into an empty string, since constructing std::string from a null pointer is
// undefined.
std::string text(const char* value) { return value ? std::string(value) : std::string(); }

// A call handed a status that already holds an error returns at once, before it is counted,
// journalled or matched against injections. A caller may thus chain several calls and look at the
// status once at the end. Zero, positive codes and a null status do not block.
bool blocked(const zuerr_Status* status) { return status && status->code < 0; }

void writePayload(zuerr_Status* status, const char* constant, int line, const std::string& message,
                  const Out& details);

// Records code and payload together. A null status is accepted and does nothing, which lets the
// lookups serve entry points that have no status. If zuerr_setCode answers false, the payload is
// left as it is, so that code and description stay in step.
void setError(zuerr_Status* status, int32_t code, const char* constant, int line,
              const std::string& message, const Out& details = Out::object()) {
  if (!status || !zuerr_setCode(status, code)) return;
  try {
    writePayload(status, constant, line, message, details);
  } catch (...) {
    // Out of memory while describing the failure: the code alone must do.
  }
}

// Puts the details after msg inside simra_debug: a message with the detail ticket 5 gives an
// object with msg first and then ticket 5. The ordered JSON type keeps the members in the order
// they are added here. It may throw on lack of memory, which setError absorbs.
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
  // Only -50003 has a symbol of its own; a system description may assign an attribute any other
  // code, and those share one general symbol.
  const char* constant = code == -50003 ? kNotImplemented : "simra::kAttributeError";
  setError(status, code, constant, line, kMsgNoAttribute, Out{{"attribute", name}});
}

// Reads the shared directory from a one-line file. The built-in default applies only when the file
// cannot be opened; a file with nothing but blanks gives an empty directory.
std::string sharedDirectory() {
  std::ifstream file(kShareDirFile, std::ios::binary);
  if (!file) return kDefaultShareDir;
  std::ostringstream content;
  content << file.rdbuf();
  std::string dir = content.str();
  // Blanks, NUL bytes and slashes are stripped in any mixture, so a path that ends in a slash and
  // a newline loses both: /opt/share/ followed by a newline becomes /opt/share.
  while (!dir.empty() && (std::isspace(static_cast<unsigned char>(dir.back())) ||
                          dir.back() == '\0' || dir.back() == '/')) {
    dir.pop_back();
  }
  size_t start = 0;
  while (start < dir.size() && std::isspace(static_cast<unsigned char>(dir[start]))) ++start;
  return dir.substr(start);
}

// Owns the shared state of all sessions. Lookups return plain pointers into the maps, which hold
// good only as long as the mutex stays locked. The destructor and joinAll take the mutex
// themselves and must be entered without it.
class Simulator {
 public:
  // Collects the threads under the lock but joins them after releasing it, because a demotion
  // thread needs the same mutex to write its journal entry. They have to be joined before the
  // members go: destroying a joinable std::thread terminates the process.
  ~Simulator() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& entry : sessions) {
        for (auto& demoter : entry.second->demotionThreads) {
          threads.push_back(std::move(demoter.thread));
        }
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
          // With no memory to keep the thread for later, detaching is what remains, as destroying
          // it while joinable would terminate the process.
          thread.detach();
        }
      } else {
        thread.join();
      }
    }
  }

  // Not recursive. Allocators, demotion functions and joins on running threads are therefore kept
  // outside the locked sections, where a callback into an entry point can take it again.
  std::mutex mutex;
  // Valid only while hasDescriptionOverride is set. The separate flag lets an empty path be an
  // override of its own, distinct from having none.
  std::string descriptionPathOverride;
  bool hasDescriptionOverride = false;
  // Session ids are never reused: one below nextSession that is not in
  // sessions has ended.
  uint64_t nextSession = 1;
  // Remembers the tickets a session was given after their routes are gone, so that findRoute can
  // tell a destroyed ticket from one that was never issued.
  TicketBook tickets;
  // Handles are running numbers cast to the pointer type and are never dereferenced here: the
  // first is 0x10000, the next 0x10010. As the counter only grows, a destroyed handle is not given
  // out again and later use of it is recognized as unknown.
  uintptr_t nextIterator = 0x10000;
  std::map<uint64_t, std::unique_ptr<Session>> sessions;
  std::map<uintptr_t, Iterator> iterators;
  // Maps a resource key to the one route that holds it; a key that is missing is free. The map
  // spans all sessions, so routes of different sessions compete whenever their keys are equal.
  std::map<std::string, Holder> reservations;
  // Maps a line to the programmed routes that drive it. A list, because two drivers on one line
  // are precisely what simra_test_checkNoDoubleDrive has to find. Lines without drivers are
  // removed, not kept with an empty list.
  std::map<std::string, std::vector<Driver>> drives;
  std::map<std::string, uint64_t> misuse;
  // Counted in arm, and so including calls that fail later, but not those turned away by blocked.
  std::array<uint64_t, kEntryCount> calls{};
  std::array<std::vector<Injection>, kEntryCount> injections;
  Journal journal{SIMRA_JOURNAL_CAPACITY};
  // The most recent terminal resets, at most SIMRA_RESETS_CAPACITY of them, for simra_test_state.
  std::deque<Out> resets;
  bool enforceReservations = true;
  // Threads that ended their own session and so could not be joined there; the destructor joins
  // them.
  std::vector<std::thread> orphans;

  // Everything below runs with mutex held.

  void countMisuse(const char* kind) { ++misuse[kind]; }

  void record(JournalEntry entry) { journal.record(std::move(entry)); }

  // Counts the call and lets every injection armed for this entry point come one call closer.
  // Armed with 1 and 3, the first strikes now and the second two calls later. Several may come due
  // together, and they combine if they are of different kinds; among those of one kind the last
  // armed wins, because it overwrites the earlier.
  Armed arm(Entry entryPoint) {
    ++calls[entryPoint];
    Armed armed;
    std::vector<Injection>& list = injections[entryPoint];
    if (list.empty()) return armed;
    for (auto it = list.begin(); it != list.end();) {
      // The counter starts at 1 or more, since inject refuses 0; decrementing an unsigned 0 would
      // wrap around and the injection would practically never strike.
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
      // An injection strikes once. erase returns the following element, so the loop must not
      // advance the iterator here.
      it = list.erase(it);
    }
    return armed;
  }

  // Finds an open session or counts a misuse and sets the error. Ids are issued in ascending order
  // from 1, so a missing id tells its own story: with nextSession at 4, a missing 2 has ended,
  // while 0 and 9 were never issued. destroySession calls it just for this bookkeeping.
  Session* findSession(uint64_t id, zuerr_Status* status, int line) {
    auto it = sessions.find(id);
    if (it != sessions.end()) return it->second.get();
    bool ended = id != 0 && id < nextSession;
    countMisuse(ended ? "callAfterSessionDestroyed" : "unknownSession");
    setError(status, -52005, kInvalidParameter, line,
             ended ? kMsgSessionDestroyed : kMsgUnknownSession, Out{{"session", id}});
    return nullptr;
  }

  // Finds a live route of the session. The caller chooses the misuse kind for a ticket whose route
  // is gone, so that a second destroyRoute is counted apart from other late uses; a ticket never
  // issued counts as unknownTicket in either case.
  Route* findRoute(Session& session, uint32_t ticket, const char* destroyedKind,
                   zuerr_Status* status, int line) {
    auto it = session.routes.find(ticket);
    if (it != session.routes.end()) return &it->second;
    bool destroyed = tickets.issued(session.id, ticket);
    countMisuse(destroyed ? destroyedKind : "unknownTicket");
    setError(status, -52005, kInvalidParameter, line,
             destroyed ? kMsgTicketDestroyed : kMsgUnknownTicket,
             Out{{"session", session.id}, {"ticket", ticket}});
    return nullptr;
  }

  // An iterator whose session has ended is counted as misuse but still returned, and the call goes
  // on with the device it shares. Only an unknown handle yields null and an error.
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

  // The terminal the iterator stands on, or null with an error at the end. The result points into
  // the device, not into the iterator.
  const Terminal* currentTerminal(Iterator& iterator, zuerr_Status* status, int line) {
    const std::vector<Terminal>& terminals = iterator.device->terminals;
    if (iterator.index < terminals.size()) return &terminals[iterator.index];
    countMisuse("iteratorPastEnd");
    setError(status, -52005, kInvalidParameter, line, kMsgIteratorAtEnd);
    return nullptr;
  }

  // Passes the ticket book a test for whether a session still has a route with a ticket in a given
  // range, both ends included.
  uint32_t newTicket(const Session& session) {
    return tickets.issue(session.id, [this](uint64_t owner, uint32_t first, uint32_t last) {
      auto it = sessions.find(owner);
      if (it == sessions.end()) return false;
      // The first route at or above the range start decides. With live tickets 3 and 9, the range
      // 4 to 8 finds 9 and is free, while 4 to 9 is taken.
      auto route = it->second->routes.lower_bound(first);
      return route != it->second->routes.end() && route->first <= last;
    });
  }

  // Gives back only what the route still holds. With enforcement off, another route may have taken
  // a resource over in the meantime, and its reservation must survive.
  void releaseReservations(uint64_t session, uint32_t ticket, const Route& route) {
    Holder self{session, ticket};
    for (const std::string* resource : route.resources) {
      auto it = reservations.find(*resource);
      if (it != reservations.end() && it->second == self) reservations.erase(it);
    }
  }

  // Removes this route from the lines it drives and leaves other drivers of the same line in
  // place.
  void releaseDrives(uint64_t session, uint32_t ticket, const Route& route) {
    Holder self{session, ticket};
    for (const std::string* line : route.drives) {
      auto it = drives.find(*line);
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
      // Leaves a trace that the injection struck although the session has nobody to tell; the
      // empty result makes raise do nothing.
      record(JournalEntry("demotion").withSession(sessionId).with(JournalEntry::kSkipped));
      return pending;
    }
    pending.function = it->second->demotionFunc;
    pending.context = it->second->context;
    pending.reason = reason;
    pending.session = sessionId;
    pending.entryPoint = entryPoint;
    // Taken while the session is known to exist, so that the session may end before raise gets to
    // run. Whoever receives the result owes the release: raise does it, and
    // simra_test_demoteFromThread does it when its thread could not be started.
    pending.context->table->addRef(pending.context);
    return pending;
  }
};

// Created on first use, which the language makes thread-safe for a local static, and destroyed at
// exit, when the destructor joins the remaining threads.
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
    // Written after the function has returned, since its status code belongs to the entry. In the
    // journal a demotion therefore follows the calls made from inside it.
    sim.record(JournalEntry("demotion")
                   .withSession(pending.session)
                   .withText(JournalEntry::kEntryPoint, pending.entryPoint.c_str())
                   .withReason(pending.reason)
                   .withCode(status.code));
  } catch (...) {
    // A lost journal entry must not cost the context its reference.
  }
  // The function may have left a payload in this local status; reallocating to zero frees it
  // before the status goes out of scope.
  if (status.json) status.reallocate(&status, 0);
  pending.context->table->release(pending.context);
  pending.function = nullptr;
}

// Hands a reply text to the daemon in a block from its allocator.
bool deliver(zusarn_ra_Allocator allocator, const std::string& reply, char** out,
             zuerr_Status* status) {
  // A caller that passes no place for the reply does not want it. That counts as success, so
  // calculateRoute keeps its tickets.
  if (!out) return true;
  if (!allocator) {
    setError(status, -52005, kInvalidParameter, __LINE__, kMsgNullArgument);
    return false;
  }
  // The extra byte is for the terminating NUL. *out is written only after the copy, so it is
  // unchanged on failure; on success the block belongs to the caller. Call this without the
  // simulator lock, as the allocator is foreign code.
  char* block = static_cast<char*>(allocator(nullptr, reply.size() + 1));
  if (!block) {
    setError(status, -52000, kMemoryFull, __LINE__, kMsgOutOfMemory);
    return false;
  }
  std::memcpy(block, reply.c_str(), reply.size() + 1);
  *out = block;
  return true;
}

// Describing the exception allocates memory and may throw in turn. In that case the bare code is
// set, which keeps the promise of noexcept.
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
  // Each caller picks the value that does least harm after an exception: 0 or null for most, but
  // true for iteratorIsEnd, so that a loop over terminals stops.
  return neutral;
}

// Gives a body without a result a dummy one, so that guarded remains the single place where
// exceptions are caught.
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

// The override set by a test comes first, then the environment variable if it is not empty, then
// the default below the shared directory. This is evaluated for each new session, so a change
// affects later sessions and leaves open ones alone. The lock must be held for the override.
std::string descriptionPath(Simulator& sim) {
  if (sim.hasDescriptionOverride) return sim.descriptionPathOverride;
  const char* variable = std::getenv(kSystemVariable);
  if (variable && *variable) return variable;
  return simsystem::defaultSystemPath(sharedDirectory());
}

// Only null and false mean that a constraint is not demanded. Of a constraint set to false, one
// set to 0 and one set to an empty text, the last two count as demanded.
bool truthy(const Json& value) { return !value.is_null() && !(value.is_boolean() && !value); }

// Registers the tickets an injected possibilities text names, so that the
// daemon's clean-up of them counts as correct use.
void adoptInjectedTickets(Simulator& sim, Session& session, const std::string& reply) {
  // With exceptions turned off, malformed text gives a discarded value, which is no array, so a
  // deliberately broken reply registers nothing.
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
    // The adopted route has no resources and no path, so it can be reserved without conflict.
    // emplace leaves a route that already has this ticket as it is.
    session.routes.emplace(number, Route());
    sim.tickets.adopt(session.id, number);
  }
}

// A calculation's texts, read before the simulator lock is taken.
struct Request {
  // The parsed texts must live as long as the calculation, since Seed and Target keep pointers
  // into them. wellFormed speaks for the three texts as wholes; a single bad seed or destination
  // is refused later, together with the offending element.
  SeedsText seeds;
  DestinationsText destinations;
  ResourcesText resources;
  bool wellFormed() const {
    return seeds.wellFormed && destinations.wellFormed && resources.wellFormed;
  }
};

// The element of a text that a refusal names, as it was sent.
Json elementOf(const char* list, size_t index) {
  // Parses the text a second time, but only to describe a refusal. A text that is no array, or an
  // index beyond its end, gives a JSON null.
  Json parsed = Json::parse(text(list), nullptr, false);
  return parsed.is_array() && index < parsed.size() ? parsed[index] : Json();
}

// A seed resolved against the routing model. demandedIds steers the search, while demanded keeps
// the values, so that unmet constraints can be returned as they were sent.
struct Seed {
  uint32_t terminal;
  uint64_t cost;
  std::map<std::string, const Json*> demanded;  // into the request
  std::vector<bool> demandedIds;                // by the routing model's constraint id
};

// One requested destination. Two spellings of the same canonical terminal share a slot, and with
// it a search result, but each keeps its own name for the reply and its own terminal for the end
// of the path.
struct Target {
  const std::string* name;  // as the request spells it
  uint32_t terminal;
  uint32_t slot;  // of the canonical terminal among the search's targets
};

}  // namespace

// Opens a session on the named device in three stages: under the lock it consumes injections and
// fixes the path, without the lock it loads the description, and under the lock again it registers
// the session. It returns 0 on failure, which is never a valid id because numbering starts at 1.
// withDemotion selects the entry point that is counted and journalled.
zusarn_ra_Session createSession(bool withDemotion, const char* deviceName,
                                zusarn_ra_Allocator allocator, zusarn_ra_DemotionFunc demotionFunc,
                                zusarn_DemotionContext* demotionContext, zuerr_Status* status) {
  if (blocked(status)) return 0;
  return guarded<zusarn_ra_Session>(status, 0, [&]() -> zusarn_ra_Session {
    Simulator& sim = simulator();
    const Entry entry = withDemotion ? kCreateSessionWithDemotionFunc : kCreateSession;
    const char* entryPoint = entryName(entry);
    std::string path;
    Armed armed;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      armed = sim.arm(entry);
      path = descriptionPath(sim);
    }
    // Journals the failure paths, with session 0 since none exists yet. It takes the lock itself
    // and must not be called with the lock held.
    auto journal = [&](uint64_t session) {
      std::lock_guard<std::mutex> lock(sim.mutex);
      sim.record(JournalEntry(entryPoint)
                     .withText(JournalEntry::kDevice, deviceName)
                     .withSession(session)
                     .withCode(status ? status->code : 0));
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
    // Only the one device is moved out of the description; the rest is dropped with system.
    // findDevice is held here as a pointer to const, so its position in the vector is worked out
    // to reach the element that can be moved from.
    auto session = std::make_unique<Session>(std::make_shared<const Device>(
        std::move(system.devices[static_cast<size_t>(device - system.devices.data())])));
    session->allocator = allocator;
    session->demotionFunc = demotionFunc;
    session->context = demotionContext;
    PendingDemotion pending;
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      // The id is assigned and the session entered in one locked section, so no other thread can
      // see a session without its id or an id that is still missing from the map.
      id = sim.nextSession++;
      session->id = id;
      sim.sessions[id] = std::move(session);
      sim.record(JournalEntry(entryPoint)
                     .withText(JournalEntry::kDevice, deviceName)
                     .withSession(id)
                     .withCode(0));
      if (armed.demote) pending = sim.prepareDemotion(id, armed.reason, entryPoint);
    }
    // Comes after registration and outside the lock, because the function may use the new session
    // at once or even destroy it. The id is returned either way.
    raise(pending);
    return id;
  });
}

// Ends a session, whatever its state. Routes left behind are counted as misuse, one each, and
// their lines and reservations are freed so that other sessions do not run into them. Iterators
// remain, as they share the device.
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
      // Only counts the call: the table admits no injection for this entry point, so the result
      // can be ignored.
      sim.arm(kDestroySession);
      auto it = sim.sessions.find(session);
      if (it == sim.sessions.end()) {
        // Called for the misuse count alone; with a null status it sets no error, and its result
        // is known to be null.
        sim.findSession(session, nullptr, __LINE__);
        sim.record(JournalEntry(entryName(kDestroySession))
                       .withSession(session)
                       .with(JournalEntry::kMisuse));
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
      // The threads must leave the session before it is erased, since destroying a joinable
      // std::thread would terminate the process. joiner waits for them once the lock is gone.
      for (DemotionThread& demoter : record.demotionThreads) {
        threads.push_back(std::move(demoter.thread));
      }
      JournalEntry entry(entryName(kDestroySession));
      entry.withSession(session).with(JournalEntry::kRoutesLeft).count = record.routes.size();
      sim.record(std::move(entry));
      sim.tickets.forget(session);
      // Must come last, since record refers to the object that is destroyed here.
      sim.sessions.erase(it);
    }
  });
}

// Hands out an iterator on the first terminal of the session's device. The caller ends it with
// iteratorDestroy; the end of the session does not remove it.
zusarn_ra_TerminalIterator getAllTerminals(zusarn_ra_Session session, zuerr_Status* status) {
  if (blocked(status)) return nullptr;
  return guarded<zusarn_ra_TerminalIterator>(status, nullptr, [&]() -> zusarn_ra_TerminalIterator {
    Simulator& sim = simulator();
    PendingDemotion pending;
    zusarn_ra_TerminalIterator handle = nullptr;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      Armed armed = sim.arm(kGetAllTerminals);
      Session* record = sim.findSession(session, status, __LINE__);
      // The session is looked up first, so a bad session is reported as such even when a failure
      // was armed, and the armed failure is used up all the same.
      if (record && armed.fail) failInjected(status, "getAllTerminals", armed.code, __LINE__);
      if (record && !armed.fail) {
        Iterator iterator;
        iterator.session = session;
        iterator.device = record->device;
        uintptr_t id = sim.nextIterator;
        sim.nextIterator += 16;
        sim.iterators[id] = std::move(iterator);
        handle = reinterpret_cast<zusarn_ra_TerminalIterator>(id);
      }
      sim.record(JournalEntry(entryName(kGetAllTerminals))
                     .withSession(session)
                     .withCode(status ? status->code : 0));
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
Result onIterator(Entry entry, zusarn_ra_TerminalIterator handle, zuerr_Status* status,
                  Result neutral, const char* name, Body body) {
  // The body runs only if the iterator was found and no failure was armed; otherwise the result is
  // neutral. The call is journalled in all these cases. The parameter name is whatever text the
  // call carries, an attribute name or a type of reset, and may be null.
  const char* entryPoint = entryName(entry);
  return guarded<Result>(status, neutral, [&]() -> Result {
    Simulator& sim = simulator();
    PendingDemotion pending;
    Result result = neutral;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      Armed armed = sim.arm(entry);
      Iterator* iterator = sim.findIterator(handle, status, __LINE__);
      if (iterator && armed.fail) {
        failInjected(status, entryPoint, armed.code, __LINE__);
      } else if (iterator) {
        result = body(sim, *iterator);
      }
      JournalEntry written(entryPoint);
      written.with(JournalEntry::kIterator).iterator = reinterpret_cast<uintptr_t>(handle);
      if (name) written.withText(JournalEntry::kAttribute, name);
      if (status) written.withCode(status->code);
      sim.record(std::move(written));
      if (iterator && armed.demote) {
        // Reads the iterator after the body has run, so a body must not erase it; iteratorDestroy
        // does its erasing separately for this reason.
        pending = sim.prepareDemotion(iterator->session, armed.reason, entryPoint);
      }
    }
    raise(pending);
    return result;
  });
}

}  // namespace

// Moves on by one terminal. At the end it counts a misuse, sets an error and stays put, so the
// index does not grow beyond the number of terminals.
void iteratorNext(zusarn_ra_TerminalIterator iterator, zuerr_Status* status) {
  if (blocked(status)) return;
  onIterator<int>(kIteratorNext, iterator, status, 0, nullptr, [&](Simulator& sim, Iterator& it) {
    if (sim.currentTerminal(it, status, __LINE__)) ++it.index;
    return 0;
  });
}

// Without a status it cannot report an unknown handle, so it answers true for one and a loop over
// terminals stops.
bool iteratorIsEnd(zusarn_ra_TerminalIterator iterator) {
  return onIterator<bool>(
      kIteratorIsEnd, iterator, nullptr, true, nullptr,
      [&](Simulator&, Iterator& it) { return it.index >= it.device->terminals.size(); });
}

// Looks up a text attribute in a fixed order: an error assigned by the system description comes
// first, then absence, then a value of another type.
const char* iteratorGetStringAttribute(zusarn_ra_TerminalIterator iterator, const char* name,
                                       zuerr_Status* status) {
  if (blocked(status)) return nullptr;
  return onIterator<const char*>(
      kIteratorGetStringAttribute, iterator, status, nullptr, name,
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
        // Absence is not an error here, since null already says it. The bool and number getters
        // have no such spare value and report -50003 instead.
        if (!value) return nullptr;
        if (value->kind != AttributeValue::Kind::String) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgAttributeType,
                   Out{{"attribute", name}});
          return nullptr;
        }
        // Points into the device, which the iterator shares; the caller must neither free it nor
        // use it after both iterator and session are gone.
        return value->text.c_str();
      });
}

// Returns false both for a false attribute and on failure; only the status tells them apart.
bool iteratorGetBoolAttribute(zusarn_ra_TerminalIterator iterator, const char* name,
                              zuerr_Status* status) {
  if (blocked(status)) return false;
  return onIterator<bool>(
      kIteratorGetBoolAttribute, iterator, status, false, name, [&](Simulator& sim, Iterator& it) {
        const Terminal* terminal = sim.currentTerminal(it, status, __LINE__);
        if (!terminal) return false;
        if (!name) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgNullArgument);
          return false;
        }
        auto error = terminal->attributeErrors.find(name);
        const AttributeValue* value = terminal->attribute(name);
        // Both cases end in an error but with different codes: one assigned by the description is
        // passed on unchanged, while an attribute that is simply missing gives -50003.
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

// Follows the same order of checks as iteratorGetBoolAttribute. A result of 0 may be a real value,
// so the status has to be consulted.
uint32_t iteratorGetU32Attribute(zusarn_ra_TerminalIterator iterator, const char* name,
                                 zuerr_Status* status) {
  if (blocked(status)) return 0;
  return onIterator<uint32_t>(
      kIteratorGetU32Attribute, iterator, status, 0, name,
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

// Resets nothing in the tables of routes and lines; it notes terminal and type of reset for
// simra_test_state to show.
void iteratorResetTerminal(zusarn_ra_TerminalIterator iterator, const char* typeOfReset,
                           zuerr_Status* status) {
  if (blocked(status)) return;
  onIterator<int>(kIteratorResetTerminal, iterator, status, 0, typeOfReset,
                  [&](Simulator& sim, Iterator& it) {
                    const Terminal* terminal = sim.currentTerminal(it, status, __LINE__);
                    if (!terminal) return 0;
                    if (!typeOfReset) {
                      setError(status, -52005, kInvalidParameter, __LINE__, kMsgNullArgument);
                      return 0;
                    }
                    // Drops the oldest entry before adding one, so the list never exceeds its
                    // capacity.
                    if (sim.resets.size() == SIMRA_RESETS_CAPACITY) sim.resets.pop_front();
                    sim.resets.push_back(Out{{"session", it.session},
                                             {"device", it.device->deviceName},
                                             {"terminal", terminal->name},
                                             {"typeOfReset", typeOfReset}});
                    return 0;
                  });
}

// Works in two locked steps. The first counts, journals and raises an armed demotion while the
// iterator still exists, because onIterator reads it after the body. The second erases it, which
// does nothing for an unknown handle that the first step has already counted as misuse.
void iteratorDestroy(zusarn_ra_TerminalIterator iterator) {
  onIterator<int>(kIteratorDestroy, iterator, nullptr, 0, nullptr,
                  [&](Simulator&, Iterator&) { return 0; });
  guardedVoid(nullptr, [&] {
    Simulator& sim = simulator();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.iterators.erase(reinterpret_cast<uintptr_t>(iterator));
  });
}

// Creates a ticket for resetting the iterator's current terminal. The ticket belongs to the
// session given as an argument, which is looked up separately from the iterator.
int32_t iteratorCalculateResetTerminal(zusarn_ra_Session session,
                                       zusarn_ra_TerminalIterator iterator, const char* typeOfReset,
                                       zuerr_Status* status) {
  if (blocked(status)) return 0;
  return onIterator<int32_t>(
      kIteratorCalculateResetTerminal, iterator, status, 0, typeOfReset,
      [&](Simulator& sim, Iterator& it) -> int32_t {
        Session* record = sim.findSession(session, status, __LINE__);
        const Terminal* terminal = record ? sim.currentTerminal(it, status, __LINE__) : nullptr;
        if (!terminal) return 0;
        if (!typeOfReset) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgNullArgument);
          return 0;
        }
        uint32_t ticket = sim.newTicket(*record);
        // Holds the terminal as its whole path, with no resources and no driven lines, so it goes
        // through reserve and program without ever conflicting.
        Route route;
        route.path.push_back(terminal->name);
        record->routes[ticket] = route;
        return static_cast<int32_t>(ticket);
      });
}

namespace {

// The common frame of the session entry points.
template <typename Result, typename Body>
Result onSession(Entry entryPoint, zusarn_ra_Session session, uint32_t ticket, bool hasTicket,
                 zuerr_Status* status, Result neutral, Body body) {
  // Unlike onIterator, this leaves an armed failure to the body, because some entry points give a
  // reply along with the error. The body also receives the journal entry, to add members such as
  // conflicts or a route state. hasTicket keeps a ticket of 0 apart from a call that has none.
  return guarded<Result>(status, neutral, [&]() -> Result {
    Simulator& sim = simulator();
    PendingDemotion pending;
    Result result = neutral;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      Armed armed = sim.arm(entryPoint);
      Session* record = sim.findSession(session, status, __LINE__);
      JournalEntry entry(entryName(entryPoint));
      entry.withSession(session);
      if (hasTicket) entry.withTicket(ticket);
      if (record) result = body(sim, *record, armed, entry);
      // Taken before the reply is delivered, so a failure to allocate the reply shows in the
      // status but not in the journal.
      if (status) entry.withCode(status->code);
      sim.record(std::move(entry));
      if (record && armed.demote) {
        pending = sim.prepareDemotion(session, armed.reason, entryName(entryPoint));
      }
    }
    raise(pending);
    return result;
  });
}

// Reply texts are built under the lock and handed out after it.
struct Reply {
  // While this is false, the caller's reply pointer is left untouched. The allocator is copied out
  // of the session because a demotion raised by onSession may have destroyed the session before
  // the reply is delivered.
  bool give = false;
  std::string text;
  zusarn_ra_Allocator allocator = nullptr;
};

}  // namespace

// Reports the constraints listed for the device. An injected failure still comes with a reply, an
// empty array unless a text was armed as well.
void getHandledConstraints(zusarn_ra_Session session, char** reply, zuerr_Status* status) {
  if (blocked(status)) return;
  Reply out;
  onSession<int>(kGetHandledConstraints, session, 0, false, status, 0,
                 [&](Simulator&, Session& record, Armed& armed, JournalEntry&) {
                   out.allocator = record.allocator;
                   out.give = true;
                   if (armed.fail) {
                     failInjected(status, "getHandledConstraints", armed.code, __LINE__);
                     out.text = armed.reply ? armed.replyText : "[]";
                   } else {
                     out.text = armed.reply ? armed.replyText
                                            : dump(Out(record.device->handledConstraints));
                   }
                   return 0;
                 });
  if (out.give) deliver(out.allocator, out.text, reply, status);
}

// Finds for each destination the best route from any of the seeds and answers with one possibility
// and one fresh ticket per reachable destination. The new routes are only calculated: they reserve
// nothing until reserveRoute. It returns 1 when the search finds nothing and 0 in all other cases,
// errors included.
int32_t calculateRoute(zusarn_ra_Session session, const char* seeds, const char* destinations,
                       const char* resources, char** reply, zuerr_Status* status) {
  if (blocked(status)) return 0;
  Reply out;
  // The tickets made by this call, so that they can be withdrawn if the reply cannot be delivered.
  std::vector<uint32_t> created;
  // Read outside the lock: other sessions go on meanwhile.
  Request request{readSeeds(seeds), readDestinations(destinations), readResources(resources)};
  std::string written = "[";
  written.reserve(4096);
  size_t possibilities = 0;
  bool searched = false;
  int32_t result = onSession<int32_t>(
      kCalculateRoute, session, 0, false, status, 0,
      [&](Simulator& sim, Session& record, Armed& armed, JournalEntry& entry) -> int32_t {
        out.allocator = record.allocator;
        if (armed.fail) {
          failInjected(status, "calculateRoute", armed.code, __LINE__);
          out.give = true;
          out.text = armed.reply ? armed.replyText : "[]";
          return 0;
        }
        if (armed.reply) {
          // An armed reply replaces the whole search; its tickets are registered so that the
          // caller can go on to use them.
          adoptInjectedTickets(sim, record, armed.replyText);
          out.give = true;
          out.text = armed.replyText;
          return 0;
        }
        if (!request.wellFormed()) {
          setError(status, -52005, kInvalidParameter, __LINE__, kMsgMalformed);
          return 0;
        }
        const RoutingModel& routing = record.routing;
        std::vector<Seed> seedRecords;
        for (size_t index = 0; index < request.seeds.seeds.size(); ++index) {
          const SeedText& seed = request.seeds.seeds[index];
          if (!seed.isObject || !seed.terminalIsString) {
            setError(status, -52005, kInvalidParameter, __LINE__, kMsgMalformed,
                     Out{{"seed", elementOf(seeds, index)}});
            return 0;
          }
          uint32_t found = routing.terminal(seed.terminal);
          if (found == RoutingModel::kNone) {
            setError(status, -89129, kInvalidTerminal, __LINE__, kMsgUnknownTerminal,
                     Out{{"terminal", seed.terminal}});
            return 0;
          }
          Seed parsed{found,
                      seed.costIsUnsigned ? seed.cost : 0,
                      {},
                      std::vector<bool>(routing.constraintCount(), false)};
          for (const auto& constraint : seed.constraints) {
            // Constraints that are null or false are dropped here and play no part in the search
            // or the reply.
            if (!truthy(constraint.second)) continue;
            parsed.demanded[constraint.first] = &constraint.second;
            uint32_t id = routing.constraint(constraint.first);
            if (id != RoutingModel::kNone) parsed.demandedIds[id] = true;
          }
          seedRecords.push_back(std::move(parsed));
        }
        // Destinations of one canonical terminal share one search target.
        std::vector<Target> targets;
        // Maps a canonical terminal to its slot among the targets, kNone for the rest.
        // Destinations P, another spelling of P, and Q get slots 0, 0 and 1, and the search has
        // two targets to find.
        std::vector<uint32_t> slotOf(routing.terminalCount(), RoutingModel::kNone);
        uint32_t slots = 0;
        const std::vector<DestinationText>& destinationTexts = request.destinations.destinations;
        for (size_t index = 0; index < destinationTexts.size(); ++index) {
          const DestinationText& destination = destinationTexts[index];
          if (!destination.isString) {
            setError(status, -52005, kInvalidParameter, __LINE__, kMsgMalformed,
                     Out{{"terminal", elementOf(destinations, index)}});
            return 0;
          }
          uint32_t found = routing.terminal(destination.name);
          if (found == RoutingModel::kNone) {
            setError(status, -89129, kInvalidTerminal, __LINE__, kMsgUnknownTerminal,
                     Out{{"terminal", destination.name}});
            return 0;
          }
          uint32_t& slot = slotOf[routing.canonical(found)];
          if (slot == RoutingModel::kNone) slot = slots++;
          targets.push_back(Target{&destination.name, found, slot});
        }
        const bool ignore = request.resources.ignoresReservations;
        // A hop is usable while nobody holds what it would hold.
        struct Free : RoutingModel::HopFilter {
          Free(const RoutingModel& model, const std::map<std::string, Holder>& held)
              : routing(model), reservations(held), known(model.hopCount(), -1) {}
          // Remembers the answer per hop: -1 not asked yet, 0 blocked, 1 usable. This is valid
          // across all seeds because the lock is held throughout, so the reservations cannot
          // change. Reservations of this same session block a hop like those of others.
          bool usable(uint32_t hop) override {
            if (known[hop] < 0) {
              known[hop] = 1;
              for (const std::string& key : routing.hop(hop).holds) {
                if (reservations.count(key)) known[hop] = 0;
              }
            }
            return known[hop] == 1;
          }
          const RoutingModel& routing;
          const std::map<std::string, Holder>& reservations;
          std::vector<int8_t> known;
        };
        struct Any : RoutingModel::HopFilter {
          bool usable(uint32_t) override { return true; }
        };
        Free free(routing, sim.reservations);
        Any any;
        RoutingModel::HopFilter& isUsable =
            ignore ? static_cast<RoutingModel::HopFilter&>(any) : free;
        // One search per seed answers every destination. Of the seeds that
        // reach a destination, the daemon's choice takes every candidate that
        // meets all constraints as equally good, and cost only separates
        // seeds of one level: one possibility per destination, from the seed
        // with the fewest unmet constraints, then the lowest total cost.
        struct Chosen {
          bool found = false;
          size_t seed = 0;
          uint64_t cost = 0;
          RoutingModel::Path path;
        };
        std::vector<Chosen> chosen(slots);
        RoutingModel::Search search(routing, slotOf, slots, isUsable);
        for (size_t index = 0; index < seedRecords.size(); ++index) {
          const Seed& seed = seedRecords[index];
          const std::vector<RoutingModel::Path>& paths =
              search.run(routing.canonical(seed.terminal), seed.demandedIds);
          for (uint32_t slot = 0; slot < slots; ++slot) {
            const RoutingModel::Path& path = paths[slot];
            if (!path.found) continue;
            Chosen& best = chosen[slot];
            // Compared in 64 bits at full size; only the number written to the reply is capped.
            const uint64_t cost = seed.cost + path.cost;
            // Unmet constraints outweigh any cost. If seed 0 offers one unmet at cost 5 and seed 1
            // none at cost 900, seed 1 wins. A seed 2 with none at 900 then changes nothing,
            // because on equal cost the earlier seed stays.
            if (best.found && (path.unmet > best.path.unmet ||
                               (path.unmet == best.path.unmet && cost >= best.cost))) {
              continue;
            }
            best.found = true;
            best.seed = index;
            best.cost = cost;
            best.path = path;
          }
        }
        // Runs over the destinations as requested, so two spellings of one terminal give two
        // possibilities with separate tickets. A destination no seed can reach is left out.
        for (const Target& target : targets) {
          const Chosen& choice = chosen[target.slot];
          if (!choice.found) continue;
          const Seed& seed = seedRecords[choice.seed];
          Route route;
          // Room for every hop plus the starting terminal and, at the end, the destination under
          // its requested name.
          route.path.reserve(choice.path.hops.size() + 2);
          route.resources.reserve(choice.path.hops.size() + 1);
          std::set<std::string> unmetNames;
          // Names of one terminal are equal without regard to case.
          uint32_t last = seed.terminal;
          route.path.push_back(routing.name(last));
          for (uint32_t index : choice.path.hops) {
            const RoutingModel::Hop& hop = routing.hop(index);
            // A hop may stay on its terminal and merely occupy resources; it adds no name to the
            // path but still adds its keys.
            if (hop.to != last) route.path.push_back(routing.name(hop.to));
            last = hop.to;
            for (const std::string& key : hop.holds) route.resources.push_back(&key);
            // For a hop that drives a line, the line is the last of its keys, so that list must
            // not be empty.
            if (hop.drivesLine) route.drives.push_back(&hop.holds.back());
            for (uint32_t id : hop.cannotMeet) {
              if (seed.demandedIds[id]) unmetNames.insert(routing.constraintName(id));
            }
          }
          // The search ends at the canonical terminal. If the request named another terminal of
          // the same canonical one, the path is extended to the one asked for.
          if (target.terminal != last) route.path.push_back(routing.name(target.terminal));
          uint32_t ticket = sim.newTicket(record);
          record.routes[ticket] = std::move(route);
          created.push_back(ticket);
          // The members in the order the daemon's reader looks for them.
          if (possibilities++) written += ',';
          written += "{\"ticket\":";
          written += std::to_string(ticket);
          written += ",\"cost\":";
          // Larger costs are written as 4294967295, the largest 32-bit value.
          written +=
              std::to_string(std::min<uint64_t>(choice.cost, std::numeric_limits<uint32_t>::max()));
          written += ",\"indexOfStartingSeed\":";
          written += std::to_string(choice.seed);
          written += ",\"destination\":";
          appendJsonString(written, *target.name);
          written += ",\"constraints\":";
          if (unmetNames.empty()) {
            written += "{}";
          } else {
            Out unmet = Out::object();
            // Returns each unmet constraint with the value the request gave it, taken from the
            // seed that won.
            for (const std::string& name : unmetNames) unmet[name] = *seed.demanded.at(name);
            written += dump(unmet);
          }
          written += '}';
        }
        written += ']';
        entry.with(JournalEntry::kPossibilities).count = possibilities;
        out.give = true;
        searched = true;
        // 1 tells the daemon's single-device search to look across devices.
        return possibilities == 0 ? 1 : 0;
      });
  // Only a completed search hands over the text it built; after a refusal midway the unfinished
  // text is dropped, and an injected reply stays as it is.
  if (searched) out.text = std::move(written);
  if (out.give && !deliver(out.allocator, out.text, reply, status)) {
    // Nobody will ever destroy tickets the daemon was not told about.
    Simulator& sim = simulator();
    std::lock_guard<std::mutex> lock(sim.mutex);
    // Looked up again, because the lock was released in between and the session may have ended.
    // Erasing is enough here, as a calculated route holds no reservations and drives no lines.
    auto it = sim.sessions.find(session);
    if (it != sim.sessions.end()) {
      for (uint32_t ticket : created) it->second->routes.erase(ticket);
    }
  }
  return result;
}

// Takes all resources of a route or none: the conflicts are gathered first and nothing is entered
// if there are any. The other routes in the way are returned as a list of session and ticket, and
// the error payload names the contested resources.
void reserveRoute(zusarn_ra_Session session, uint32_t ticket, char** conflicts,
                  zuerr_Status* status) {
  if (blocked(status)) return;
  Reply out;
  onSession<int>(
      kReserveRoute, session, ticket, true, status, 0,
      [&](Simulator& sim, Session& record, Armed& armed, JournalEntry& entry) {
        out.allocator = record.allocator;
        // An armed reply without an armed failure is delivered even if the reservation succeeds,
        // and it takes the place of the real list of conflicts.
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
        for (const std::string* resource : route->resources) {
          auto held = sim.reservations.find(*resource);
          if (held != sim.reservations.end() && !(held->second == self)) {
            // Several resources may have the same holder; the set keeps it once, while busy lists
            // each resource.
            holders.insert(held->second);
            busy.push_back(*resource);
          }
        }
        if (!holders.empty() && sim.enforceReservations) {
          Out list = Out::array();
          for (const Holder& holder : holders) {
            list.push_back(Out{{"sessionId", holder.session}, {"ticket", holder.ticket}});
          }
          setError(status, SIMRA_RESOURCE_IN_USE, kResourceInUse, __LINE__, kMsgResourceInUse,
                   Out{{"resources", busy}});
          entry.with(JournalEntry::kConflicts);
          for (const Holder& holder : holders)
            entry.conflicts.emplace_back(holder.session, holder.ticket);
          if (!armed.reply) {
            out.give = true;
            out.text = dump(list);
          }
          return 0;
        }
        // Without enforcement a later route takes resources over, as broken
        // hardware would; the double-drive check is there to notice.
        for (const std::string* resource : route->resources) sim.reservations[*resource] = self;
        // A plain success gives no reply, so the caller's conflicts pointer stays as it was.
        route->state = RouteState::Reserved;
        return 0;
      });
  if (out.give) deliver(out.allocator, out.text, conflicts, status);
}

// Enters the route as a driver of its lines. Lines that already have a driver are accepted and
// simply get another, for simra_test_checkNoDoubleDrive to report.
void programRoute(zusarn_ra_Session session, uint32_t ticket, zuerr_Status* status) {
  if (blocked(status)) return;
  onSession<int>(
      kProgramRoute, session, ticket, true, status, 0,
      [&](Simulator& sim, Session& record, Armed& armed, JournalEntry&) {
        // Returns before anything changes, so a reserved route stays reserved and can be
        // programmed again or unreserved.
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
        for (const std::string* line : route->drives) {
          sim.drives[*line].push_back(Driver{record.device->deviceName, Holder{session, ticket}});
        }
        route->state = RouteState::Programmed;
        return 0;
      });
}

// Stops driving the lines but keeps the reservations, so the route can be programmed again without
// a new reserveRoute. With no status to report through, a wrong state is only counted.
void unprogramRoute(zusarn_ra_Session session, uint32_t ticket) {
  onSession<int>(kUnprogramRoute, session, ticket, true, nullptr, 0,
                 [&](Simulator& sim, Session& record, Armed&, JournalEntry&) {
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

// Gives the resources back and keeps the ticket, which may be reserved again.
void unreserveRoute(zusarn_ra_Session session, uint32_t ticket) {
  onSession<int>(kUnreserveRoute, session, ticket, true, nullptr, 0,
                 [&](Simulator& sim, Session& record, Armed&, JournalEntry&) {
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

// Changes nothing: it only journals the state the route is in, or counts a misuse for a bad
// ticket. The route still has to be taken down with the usual calls.
void beginExceptionalRouteDestruction(zusarn_ra_Session session, uint32_t ticket) {
  onSession<int>(kBeginExceptionalRouteDestruction, session, ticket, true, nullptr, 0,
                 [&](Simulator& sim, Session& record, Armed&, JournalEntry& entry) {
                   Route* route =
                       sim.findRoute(record, ticket, "ticketUsedAfterDestroy", nullptr, __LINE__);
                   if (route) entry.with(JournalEntry::kState).state = stateName(route->state);
                   return 0;
                 });
}

// Removes the route, releasing first whatever it still drives or holds. The ticket book keeps the
// number until the session ends, so a second destroyRoute is counted as ticketDestroyedTwice.
void destroyRoute(zusarn_ra_Session session, uint32_t ticket) {
  onSession<int>(kDestroyRoute, session, ticket, true, nullptr, 0,
                 [&](Simulator& sim, Session& record, Armed&, JournalEntry&) {
                   Route* route =
                       sim.findRoute(record, ticket, "ticketDestroyedTwice", nullptr, __LINE__);
                   if (!route) return 0;
                   if (route->state != RouteState::Calculated) {
                     sim.countMisuse("destroyedWhileReserved");
                     sim.releaseDrives(session, ticket, *route);
                     sim.releaseReservations(session, ticket, *route);
                   }
                   record.routes.erase(ticket);
                   return 0;
                 });
}

// Replies with the terminal names along the route. An armed failure comes before the lookup and
// brings a reply of its own, whereas an armed reply is given only if the ticket is live.
void getRouteTerminalPath(zusarn_ra_Session session, uint32_t ticket, char** reply,
                          zuerr_Status* status) {
  if (blocked(status)) return;
  Reply out;
  onSession<int>(kGetRouteTerminalPath, session, ticket, true, status, 0,
                 [&](Simulator& sim, Session& record, Armed& armed, JournalEntry&) {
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

Out names(const std::vector<const std::string*>& keys) {
  Out list = Out::array();
  for (const std::string* key : keys) list.push_back(*key);
  return list;
}

Out routeState(const Route& route) {
  return Out{{"state", stateName(route.state)},
             {"path", route.path},
             {"resources", names(route.resources)},
             {"drives", names(route.drives)}};
}

// Copies as much as fits and always sets length to the full size without the NUL. A text of 10
// bytes in a buffer of 4 yields 3 bytes and a NUL, with length 10, so the caller can retry with
// 11. A null buffer only measures.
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

// Null removes the override and brings back the environment variable and the default. Sessions
// already open keep their device.
void simra_test_setDescriptionPath(const char* path) {
  auto& sim = simulator();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.hasDescriptionOverride = path != nullptr;
  sim.descriptionPathOverride = path ? path : "";
}

// Clears what was recorded or armed and turns enforcement back on. Open sessions, their routes,
// reservations, driven lines, iterators and the description override all stay, so a test has to
// end its own sessions.
void simra_test_reset(void) {
  auto& sim = simulator();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.journal.clear();
  sim.calls.fill(0);
  sim.misuse.clear();
  for (auto& list : sim.injections) list.clear();
  sim.resets.clear();
  sim.enforceReservations = true;
}

// Arms one injection, counting from now: nthCall 1 strikes the next call that gets as far as arm.
// It returns -1 for an unknown entry point, a count of 0, a kind the entry point cannot carry out,
// or lack of memory.
static int inject(const char* entryPoint, uint32_t nthCall, Injection injection) {
  const auto entry = zusarn::simadaptor::findEntryPoint(entryPoint);
  if (entry == zusarn::simadaptor::kEntryCount || nthCall == 0) return -1;
  const auto* info = &zusarn::simadaptor::kEntryPoints[entry];
  bool fits = (injection.kind == Injection::Kind::Failure && info->hasStatus) ||
              (injection.kind == Injection::Kind::Reply && info->hasReply) ||
              (injection.kind == Injection::Kind::Demotion && info->canDemote);
  if (!fits) return -1;
  injection.remaining = nthCall;
  try {
    auto& sim = simulator();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.injections[entry].push_back(injection);
  } catch (...) {
    return -1;
  }
  return 0;
}

int simra_test_injectFailure(const char* entryPoint, uint32_t nthCall, int32_t code) {
  // Only negative codes are errors; any other would be an injected failure that callers take for
  // success.
  if (code >= 0) return -1;
  return inject(entryPoint, nthCall, Injection{Injection::Kind::Failure, 0, code, {}});
}

// The text is not examined, so a test can also hand out malformed replies.
int simra_test_injectReply(const char* entryPoint, uint32_t nthCall, const char* replyText) {
  if (!replyText) return -1;
  return inject(entryPoint, nthCall, Injection{Injection::Kind::Reply, 0, 0, replyText});
}

// If the session has no demotion function when this strikes, the journal shows it as skipped.
int simra_test_injectDemotion(const char* entryPoint, uint32_t nthCall, int32_t reason) {
  return inject(entryPoint, nthCall, Injection{Injection::Kind::Demotion, 0, reason, {}});
}

// Raises a demotion from a separate thread, without waiting for it. It returns 0 once the thread
// is started, and -1 if the session is unknown, has nobody to tell, or the thread cannot be
// started.
int simra_test_demoteFromThread(uint64_t session, int32_t reason) {
  try {
    auto& sim = simulator();
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto it = sim.sessions.find(session);
    if (it == sim.sessions.end() || !it->second->demotionFunc || !it->second->context) return -1;
    // Threads that have raised theirs go now, not with the session: a test
    // may demote a session many thousand times.
    auto& threads = it->second->demotionThreads;
    for (auto thread = threads.begin(); thread != threads.end();) {
      if (!*thread->done) {
        ++thread;
        continue;
      }
      // Does not block for long even under the lock, because done is set after the thread's last
      // use of the simulator.
      thread->thread.join();
      thread = threads.erase(thread);
    }
    auto pending = sim.prepareDemotion(session, reason, "thread");
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The thread works on its own copy of pending, and with it goes the one reference that
      // prepareDemotion took. It may have to wait for the lock until this function returns.
      std::thread thread([pending, done]() mutable {
        zusarn::simadaptor::raise(pending);
        *done = true;
      });
      threads.push_back({std::move(thread), std::move(done)});
    } catch (...) {
      // No thread took over the reference, so it is given back here.
      if (pending.context) pending.context->table->release(pending.context);
      return -1;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

// Decides whether reserveRoute refuses occupied resources; when off, a later route takes them
// over. simra_test_reset turns it on again.
void simra_test_setEnforceReservations(int enforce) {
  auto& sim = simulator();
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.enforceReservations = enforce != 0;
}

// Null adds up all kinds, which lets a test check for any misuse with one call; a kind that never
// occurred gives 0.
uint64_t simra_test_misuseCount(const char* kind) {
  auto& sim = simulator();
  std::lock_guard<std::mutex> lock(sim.mutex);
  uint64_t total = 0;
  for (const auto& entry : sim.misuse) {
    if (!kind || entry.first == kind) total += entry.second;
  }
  return total;
}

// An unknown name gives 0, the same as an entry point that was not called. Calls turned away
// because of an earlier error in the status are not included.
uint64_t simra_test_callCount(const char* entryPoint) {
  auto& sim = simulator();
  std::lock_guard<std::mutex> lock(sim.mutex);
  const auto entry = zusarn::simadaptor::findEntryPoint(entryPoint);
  return entry == zusarn::simadaptor::kEntryCount ? 0 : sim.calls[entry];
}

// Returns the full length of the text, even if the buffer was too small or null. The text is
// copied under the lock and written out after it; on an exception the result is an empty text and
// 0.
size_t simra_test_journal(char* buffer, size_t size) {
  size_t length = 0;
  try {
    auto& sim = simulator();
    std::string text;
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      text = sim.journal.text();
    }
    zusarn::simadaptor::print(text, buffer, size, length);
  } catch (...) {
    zusarn::simadaptor::print("", buffer, size, length);
  }
  return length;
}

// Describes sessions, reservations, drives, resets and counters as one JSON text, with lengths
// handled as in simra_test_journal. Everything is gathered in one locked section, so that the
// parts agree with each other.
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
                               {"device", entry.second->device->deviceName},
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
      Out resets = Out::array();
      for (const Out& reset : sim.resets) resets.push_back(reset);
      state["resets"] = resets;
      state["liveIterators"] = sim.iterators.size();
      state["misuse"] = sim.misuse;
      std::map<std::string, uint64_t> calls;
      for (size_t i = 0; i < zusarn::simadaptor::kEntryCount; ++i) {
        // Entry points that were not called are left out, not listed with 0.
        if (sim.calls[i]) calls[zusarn::simadaptor::kEntryPoints[i].name] = sim.calls[i];
      }
      state["calls"] = calls;
      text = zusarn::simadaptor::dump(state);
    }
    zusarn::simadaptor::print(text, buffer, size, length);
  } catch (...) {
    zusarn::simadaptor::print("", buffer, size, length);
  }
  return length;
}

// Returns the number of problems found, or -1 on an exception. Suppose enforcement is off, route A
// has programmed a line, and route B then reserves and programs the same line. The line is
// reported as driven twice and A as driving without its reservation, which makes 2.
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
          // Every driver must also be the registered holder of its line; the lookup works because
          // a driven line is among the resources that reserveRoute enters.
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
