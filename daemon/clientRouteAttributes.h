// A client's route attributes, as the RPC records carry them, in the route
// model's own form.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "APIv1_types.h"
#include "RouteTypes.h"

namespace zusarn {

// A client's attribute map as list nodes: STRING gives a string, BOOL a bool,
// any other type nothing.
void addClientAttributes(AttributeList& list, const std::map<std::string, Attribute>& attributes);
// The internal form of a request's route attributes.
std::unique_ptr<RouteAttributeSet> makeRouteAttributeSet(const RouteAttributes& attributes);

}  // namespace zusarn
