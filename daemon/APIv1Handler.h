// One session's APIv1 handler: converts between the RPC types and the
// runner's, and runs the immediate-route rule of calculateRoute. Each session
// connection gets its own; every immediate connection shares one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "APIv1.h"
#include "RouteTypes.h"

namespace zusarn {

class CommandRunner;
class DemotionHandler;

class APIv1Handler : public APIv1If {
 public:
  // Throws when the runner or its route database cannot be built.
  explicit APIv1Handler(bool immediate);
  // Releases the session (again, when releaseSession ran before).
  ~APIv1Handler() override;
  APIv1Handler(const APIv1Handler&) = delete;
  APIv1Handler& operator=(const APIv1Handler&) = delete;

  void version(const std::string& version_string) override;
  int32_t calculateRoute(const std::string& src_uri, const std::string& dest_uri,
                         const RouteAttributes& attrs) override;
  void reserveRoute(int32_t ticket) override;
  void programRoute(int32_t ticket) override;
  void unprogramRoute(int32_t ticket) override;
  void unreserveRoute(int32_t ticket) override;
  void destroyRoute(int32_t ticket) override;
  void destroyImmediateRoute(const std::string& src_uri, const std::string& dest_uri) override;
  void destroyAllImmediateRoutes() override;
  void destroyImmediateRoutesFromSource(const std::string& src_uri) override;
  void destroyImmediateRoutesToDest(const std::string& dest_uri) override;
  void getRouteInfo(std::vector<DeviceInfo>& _return, int32_t ticket) override;
  int32_t getSystemChangeNumber() override;
  bool hasTerminalInformationChanged(int32_t change_number) override;
  void getRoutableDevices(std::vector<std::string>& _return) override;
  void getTerminalNamesAndAttributesForDevice(
      std::vector<std::map<std::string, Attribute>>& _return, const std::string& dev_name,
      const std::vector<std::string>& attribute_names) override;
  void resetTerminal(const std::string& terminal_uri, const std::string& type_of_reset) override;
  int32_t calculateResetTerminal(const std::string& terminal_uri,
                                 const std::string& type_of_reset) override;
  void initiateDeviceReset(const std::string& dev_name) override;
  void completeDeviceReset(const std::string& dev_name) override;
  bool isDebug() override;
  bool validateTerminalURI(const std::string& uri) override;
  bool areTerminalURIsEqual(const std::string& uri1, const std::string& uri2) override;

  // Completes the resets the session initiated and destroys all its routes.
  void releaseSession();

  const std::shared_ptr<CommandRunner>& runner() const { return runner_; }

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<DemotionHandler> demotionHandler_;
  // Orders the immediate session's calls, so that no other immediate client
  // can touch a route between its calculation and its programming. Lock
  // order: lockOrder.h.
  std::mutex sequence_;
};

std::shared_ptr<APIv1Handler> makeAPIv1Handler(bool immediate);

}  // namespace zusarn
