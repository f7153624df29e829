// The one RPC service between libzusarnapi and the zusarn daemon.
// Method order is binding: it fixes the handler interface's slots and the
// processor's registration order.

namespace cpp zusarn

enum RouteLifetime {
  SESSION = 0,
  IMMEDIATE = 1
}

enum AttributeType {
  UNKNOWN = 0,
  STRING = 1,
  BOOL = 2
}

exception ThriftStatus {
  1: i32 code,
  2: string description
}

struct Attribute {
  1: AttributeType attr_type = AttributeType.UNKNOWN,
  2: optional string str_attr,
  3: optional bool bool_attr
}

struct RouteAttributes {
  1: optional RouteLifetime lifetime,
  2: optional bool force_multi_device_route,
  3: optional string owner_name,
  4: optional map<string, Attribute> constraints,
  5: optional map<string, Attribute> source_constraints,
  6: optional map<string, Attribute> destination_constraints,
  7: optional map<string, Attribute> optional_modifiers,
  8: optional map<string, Attribute> required_modifiers
}

struct DeviceInfo {
  1: string deviceName,
  2: list<map<string, Attribute>> terminals
}

service APIv1 {
  void version(1: string version_string) throws (1: ThriftStatus err),
  i32 calculateRoute(1: string src_uri, 2: string dest_uri, 3: RouteAttributes attrs) throws (1: ThriftStatus err),
  void reserveRoute(1: i32 ticket) throws (1: ThriftStatus err),
  void programRoute(1: i32 ticket) throws (1: ThriftStatus err),
  void unprogramRoute(1: i32 ticket) throws (1: ThriftStatus err),
  void unreserveRoute(1: i32 ticket) throws (1: ThriftStatus err),
  void destroyRoute(1: i32 ticket) throws (1: ThriftStatus err),
  void destroyImmediateRoute(1: string src_uri, 2: string dest_uri) throws (1: ThriftStatus err),
  void destroyAllImmediateRoutes() throws (1: ThriftStatus err),
  void destroyImmediateRoutesFromSource(1: string src_uri) throws (1: ThriftStatus err),
  void destroyImmediateRoutesToDest(1: string dest_uri) throws (1: ThriftStatus err),
  list<DeviceInfo> getRouteInfo(1: i32 ticket) throws (1: ThriftStatus err),
  i32 getSystemChangeNumber() throws (1: ThriftStatus err),
  bool hasTerminalInformationChanged(1: i32 change_number) throws (1: ThriftStatus err),
  list<string> getRoutableDevices() throws (1: ThriftStatus err),
  list<map<string, Attribute>> getTerminalNamesAndAttributesForDevice(1: string dev_name, 2: list<string> attribute_names) throws (1: ThriftStatus err),
  void resetTerminal(1: string terminal_uri, 2: string type_of_reset) throws (1: ThriftStatus err),
  i32 calculateResetTerminal(1: string terminal_uri, 2: string type_of_reset) throws (1: ThriftStatus err),
  void initiateDeviceReset(1: string dev_name) throws (1: ThriftStatus err),
  void completeDeviceReset(1: string dev_name) throws (1: ThriftStatus err),
  bool isDebug(),
  bool validateTerminalURI(1: string uri) throws (1: ThriftStatus err),
  bool areTerminalURIsEqual(1: string uri1, 2: string uri2) throws (1: ThriftStatus err)
}
