#pragma once

// A scriptable APIv1 handler for tests: per method it returns a value, throws
// a ThriftStatus, a std::runtime_error or an object that is no std::exception,
// or blocks until released. It counts calls and keeps each method's last
// arguments. Safe to call from several threads at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "APIv1.h"

namespace zusarn_test {

// Thrown by StubAction::kThrowNonStd.
struct StubNonStdError {
  int value;
};

enum class StubAction { kReturn, kThrowStatus, kThrowRuntimeError, kThrowNonStd, kBlock };

struct StubBehaviour {
  StubAction action = StubAction::kReturn;
  int32_t code = 0;         // kThrowStatus
  std::string description;  // kThrowStatus; the text of kThrowRuntimeError
};

// Arguments of one call, in argument order by kind.
struct StubArguments {
  std::vector<std::string> strings;
  std::vector<int32_t> integers;
  zusarn::RouteAttributes attrs;
  std::vector<std::string> attributeNames;
};

class StubAPIv1Handler : public zusarn::APIv1If {
 public:
  void script(const std::string& method, StubBehaviour behaviour);
  // Results of the methods that return one; a method not set returns 0, false or empty.
  void setI32Result(const std::string& method, int32_t value);
  void setBoolResult(const std::string& method, bool value);
  void setRouteInfo(std::vector<zusarn::DeviceInfo> value);
  void setRoutableDevices(std::vector<std::string> value);
  void setTerminals(std::vector<std::map<std::string, zusarn::Attribute>> value);

  int calls(const std::string& method) const;
  int totalCalls() const;
  std::string lastMethod() const;
  StubArguments lastArguments(const std::string& method) const;

  // kBlock: calls wait inside the handler until release(); waitForBlocked
  // returns once that many calls are waiting (false on timeout).
  bool waitForBlocked(int count, std::chrono::milliseconds timeout) const;
  void release();

  void version(const std::string& version_string) override;
  int32_t calculateRoute(const std::string& src_uri, const std::string& dest_uri,
                         const zusarn::RouteAttributes& attrs) override;
  void reserveRoute(int32_t ticket) override;
  void programRoute(int32_t ticket) override;
  void unprogramRoute(int32_t ticket) override;
  void unreserveRoute(int32_t ticket) override;
  void destroyRoute(int32_t ticket) override;
  void destroyImmediateRoute(const std::string& src_uri, const std::string& dest_uri) override;
  void destroyAllImmediateRoutes() override;
  void destroyImmediateRoutesFromSource(const std::string& src_uri) override;
  void destroyImmediateRoutesToDest(const std::string& dest_uri) override;
  void getRouteInfo(std::vector<zusarn::DeviceInfo>& result, int32_t ticket) override;
  int32_t getSystemChangeNumber() override;
  bool hasTerminalInformationChanged(int32_t change_number) override;
  void getRoutableDevices(std::vector<std::string>& result) override;
  void getTerminalNamesAndAttributesForDevice(
      std::vector<std::map<std::string, zusarn::Attribute>>& result, const std::string& dev_name,
      const std::vector<std::string>& attribute_names) override;
  void resetTerminal(const std::string& terminal_uri, const std::string& type_of_reset) override;
  int32_t calculateResetTerminal(const std::string& terminal_uri,
                                 const std::string& type_of_reset) override;
  void initiateDeviceReset(const std::string& dev_name) override;
  void completeDeviceReset(const std::string& dev_name) override;
  bool isDebug() override;
  bool validateTerminalURI(const std::string& uri) override;
  bool areTerminalURIsEqual(const std::string& uri1, const std::string& uri2) override;

 private:
  // Records the call, then acts as scripted (may throw or block).
  void enter(const std::string& method, StubArguments arguments);
  int32_t i32Result(const std::string& method) const;
  bool boolResult(const std::string& method) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, StubBehaviour> behaviours_;
  std::map<std::string, int32_t> i32Results_;
  std::map<std::string, bool> boolResults_;
  std::vector<zusarn::DeviceInfo> routeInfo_;
  std::vector<std::string> routableDevices_;
  std::vector<std::map<std::string, zusarn::Attribute>> terminals_;
  std::map<std::string, int> calls_;
  std::map<std::string, StubArguments> lastArguments_;
  std::string lastMethod_;
  int totalCalls_ = 0;
  int blocked_ = 0;
  uint64_t releases_ = 0;
};

}  // namespace zusarn_test
