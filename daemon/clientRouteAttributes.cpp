/*
 * Turns the route attributes of an RPC request into a newly allocated RouteAttributeSet owned by
 * the caller. makeRouteAttributeSet sets the scalar fields itself and passes each of the five
 * attribute maps through addClientAttributes.
 */
#include "clientRouteAttributes.h"

namespace zusarn {

// Adds to whatever the list already holds; nothing is cleared or replaced first.
void addClientAttributes(AttributeList& list, const std::map<std::string, Attribute>& attributes) {
  for (const auto& entry : attributes) {
    const Attribute& attribute = entry.second;
    if (attribute.attr_type == AttributeType::STRING) {
      list.addString(entry.first, attribute.str_attr);
    } else if (attribute.attr_type == AttributeType::BOOL) {
      list.addBool(entry.first, attribute.bool_attr);
    }
  }
}

std::unique_ptr<RouteAttributeSet> makeRouteAttributeSet(const RouteAttributes& attributes) {
  auto set = std::make_unique<RouteAttributeSet>();
  // Only a lifetime that is both marked as set and IMMEDIATE gives the immediate form; an absent
  // one falls back to session, whatever value the field holds.
  set->lifetime = attributes.__isset.lifetime && attributes.lifetime == RouteLifetime::IMMEDIATE
                      ? kLifetimeImmediate
                      : kLifetimeSession;
  if (attributes.__isset.owner_name) set->ownerName = attributes.owner_name;
  addClientAttributes(set->requiredModifiers, attributes.required_modifiers);
  addClientAttributes(set->optionalModifiers, attributes.optional_modifiers);
  addClientAttributes(set->constraints, attributes.constraints);
  addClientAttributes(set->sourceConstraints, attributes.source_constraints);
  addClientAttributes(set->destinationConstraints, attributes.destination_constraints);
  // An absent flag counts as false.
  set->forceMultiDeviceRoute =
      attributes.__isset.force_multi_device_route && attributes.force_multi_device_route;
  return set;
}

}  // namespace zusarn
