/* libzusarnapi: the C interface to the zusarn daemon, which brokers signal
 * routes between the terminals of measurement devices.
 *
 * Every function that can fail takes a status last. A status that already
 * holds an error (negative code) makes the function return its neutral value
 * (NULL, 0, false; zusarnapi_isDebug returns true) without doing anything; a
 * warning (positive code) does not stop it. The two terminal attribute
 * getters are the exception: they run whatever the status holds. On failure
 * the status receives the code and a JSON payload, the daemon's own when the
 * daemon refused the call. Accessors, iterators and destroy functions take
 * no status.
 *
 * Ownership: sessions, route attributes, device containers, the terminal
 * containers of zusarnapi_getTerminalNamesAndAttributesForDevice, the text of
 * zusarnapi_showRoute and the string array of zusarnapi_getRoutableDevices
 * belong to the caller and are freed with their destroy functions.
 * Constraint and modifier handles, device names, the terminal containers of
 * a device and attribute texts are borrowed from their container and live as
 * long as it does.
 *
 * A session is used by one thread at a time; different sessions are
 * independent. The library starts no threads and takes no locks.
 *
 * Compiles as C99 and as C++. */
#ifndef ZUSARNAPI_H
#define ZUSARNAPI_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define ZUSARNAPI_EXPORT __attribute__((visibility("default")))
#else
#define ZUSARNAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The status record, 24 bytes: code (0 success, negative error, positive
 * warning), the payload buffer's capacity, the callback that grows (a larger
 * capacity) or frees (0) the buffer and names its allocator, and the buffer:
 * a NUL-terminated JSON text, NUL-filled to its last byte, which is 'J'.
 * Declare it { 0, 0, yourReallocate, NULL } and free it with
 * reallocate(&status, 0). A grow request keeps the text ("{}" when there was
 * none) and returns false, changing nothing, when it cannot. */
#ifndef ZUSARN_SUPPORT_STATUS_STATUS_H
typedef struct zuerr_Status zuerr_Status;
struct zuerr_Status {
  int32_t code;
  uint32_t capacity;
  bool (*reallocate)(zuerr_Status* status, uint32_t newCapacity);
  char* json;
};
#endif

typedef struct zusarnapi_Session zusarnapi_Session;
typedef struct zusarnapi_RouteAttributes zusarnapi_RouteAttributes;
typedef struct zusarnapi_RouteConstraints zusarnapi_RouteConstraints;
typedef struct zusarnapi_RouteModifiers zusarnapi_RouteModifiers;
typedef struct zusarnapi_DeviceContainer zusarnapi_DeviceContainer;
typedef struct zusarnapi_TerminalContainer zusarnapi_TerminalContainer;
/* Index iterators: begin gives 0, next adds 1. */
typedef size_t zusarnapi_DeviceIterator;
typedef size_t zusarnapi_TerminalIterator;

/* Route lifetimes for zusarnapi_RouteAttributes_setLifetime. */
#define ZUSARNAPI_LIFETIME_SESSION 0
#define ZUSARNAPI_LIFETIME_IMMEDIATE 1

/* Sessions. The create functions retry for about five seconds while the
 * daemon cannot be reached (-89168). Destroying a normal session releases
 * its routes in the daemon; the routes of immediate sessions outlive them. */
ZUSARNAPI_EXPORT zusarnapi_Session* zusarnapi_createSession(zuerr_Status* status);
ZUSARNAPI_EXPORT zusarnapi_Session* zusarnapi_createImmediateSession(zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_destroySession(zusarnapi_Session* session);

/* Routes, by the ticket zusarnapi_calculateRoute returns (0 on failure).
 * Terminal URIs are "/device/terminal". attributes may be NULL. */
ZUSARNAPI_EXPORT int32_t zusarnapi_calculateRoute(zusarnapi_Session* session, const char* sourceUri,
                                                  const char* destinationUri,
                                                  const zusarnapi_RouteAttributes* attributes,
                                                  zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_reserveRoute(zusarnapi_Session* session, int32_t ticket,
                                             zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_programRoute(zusarnapi_Session* session, int32_t ticket,
                                             zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_unprogramRoute(zusarnapi_Session* session, int32_t ticket,
                                               zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_unreserveRoute(zusarnapi_Session* session, int32_t ticket,
                                               zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_destroyRoute(zusarnapi_Session* session, int32_t ticket,
                                             zuerr_Status* status);
/* The devices a route runs through, each with the terminals it uses. */
ZUSARNAPI_EXPORT zusarnapi_DeviceContainer* zusarnapi_getRouteInfo(zusarnapi_Session* session,
                                                                   int32_t ticket,
                                                                   zuerr_Status* status);

/* Immediate routes; immediate sessions only. */
ZUSARNAPI_EXPORT void zusarnapi_destroyImmediateRoute(zusarnapi_Session* session,
                                                      const char* sourceUri,
                                                      const char* destinationUri,
                                                      zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_destroyImmediateRoutesFromSource(zusarnapi_Session* session,
                                                                 const char* sourceUri,
                                                                 zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_destroyImmediateRoutesToDest(zusarnapi_Session* session,
                                                             const char* destinationUri,
                                                             zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_destroyAllImmediateRoutes(zusarnapi_Session* session,
                                                          zuerr_Status* status);

/* Devices and terminals. The string array is one block: a NULL-closed table
 * of pointers to the names that follow it; free it with
 * zusarnapi_destroyStringArray. getRoutableDevices, getTerminalNames...,
 * resetTerminal and calculateResetTerminal are for normal sessions only.
 * attributeNames is a NULL-closed array of names, or NULL for none. */
ZUSARNAPI_EXPORT int32_t zusarnapi_getSystemChangeNumber(zusarnapi_Session* session,
                                                         zuerr_Status* status);
ZUSARNAPI_EXPORT bool zusarnapi_hasTerminalInformationChanged(zusarnapi_Session* session,
                                                              int32_t changeNumber,
                                                              zuerr_Status* status);
ZUSARNAPI_EXPORT char** zusarnapi_getRoutableDevices(zusarnapi_Session* session,
                                                     zuerr_Status* status);
ZUSARNAPI_EXPORT zusarnapi_TerminalContainer* zusarnapi_getTerminalNamesAndAttributesForDevice(
    zusarnapi_Session* session, const char* deviceName, const char* const* attributeNames,
    zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_resetTerminal(zusarnapi_Session* session, const char* terminalUri,
                                              const char* typeOfReset, zuerr_Status* status);
ZUSARNAPI_EXPORT int32_t zusarnapi_calculateResetTerminal(zusarnapi_Session* session,
                                                          const char* terminalUri,
                                                          const char* typeOfReset,
                                                          zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_initiateDeviceReset(zusarnapi_Session* session,
                                                    const char* deviceName, zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_completeDeviceReset(zusarnapi_Session* session,
                                                    const char* deviceName, zuerr_Status* status);
ZUSARNAPI_EXPORT bool zusarnapi_validateTerminalURI(zusarnapi_Session* session, const char* uri,
                                                    zuerr_Status* status);
ZUSARNAPI_EXPORT bool zusarnapi_areTerminalURIsEqual(zusarnapi_Session* session,
                                                     const char* firstUri, const char* secondUri,
                                                     zuerr_Status* status);
/* True also on failure. */
ZUSARNAPI_EXPORT bool zusarnapi_isDebug(zusarnapi_Session* session, zuerr_Status* status);

/* Memory the library hands out. zusarnapi_showRoute reads neither of its
 * first two arguments and returns "[]". */
ZUSARNAPI_EXPORT char* zusarnapi_showRoute(const zusarnapi_Session* session, intptr_t ticket,
                                           zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_destroyString(char* text);
ZUSARNAPI_EXPORT void zusarnapi_destroyStringArray(char** array);

/* Route attributes. Only what is set goes to the daemon; taking a
 * constraint or modifier handle counts as setting that (possibly empty) map.
 * Names are compared exactly. */
ZUSARNAPI_EXPORT zusarnapi_RouteAttributes* zusarnapi_RouteAttributes_new(zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_RouteAttributes_destroy(zusarnapi_RouteAttributes* attributes);
ZUSARNAPI_EXPORT void zusarnapi_RouteAttributes_setLifetime(zusarnapi_RouteAttributes* attributes,
                                                            int32_t lifetime, zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_RouteAttributes_setForceMultiDeviceRoute(
    zusarnapi_RouteAttributes* attributes, bool force, zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_RouteAttributes_setOwnerName(zusarnapi_RouteAttributes* attributes,
                                                             const char* ownerName,
                                                             zuerr_Status* status);
ZUSARNAPI_EXPORT zusarnapi_RouteConstraints* zusarnapi_RouteAttributes_getConstraints(
    zusarnapi_RouteAttributes* attributes);
ZUSARNAPI_EXPORT zusarnapi_RouteConstraints* zusarnapi_RouteAttributes_getSourceConstraints(
    zusarnapi_RouteAttributes* attributes);
ZUSARNAPI_EXPORT zusarnapi_RouteConstraints* zusarnapi_RouteAttributes_getDestinationConstraints(
    zusarnapi_RouteAttributes* attributes);
ZUSARNAPI_EXPORT zusarnapi_RouteModifiers* zusarnapi_RouteAttributes_getOptionalModifiers(
    zusarnapi_RouteAttributes* attributes);
ZUSARNAPI_EXPORT zusarnapi_RouteModifiers* zusarnapi_RouteAttributes_getRequiredModifiers(
    zusarnapi_RouteAttributes* attributes);
ZUSARNAPI_EXPORT void zusarnapi_RouteConstraints_setBoolConstraint(
    zusarnapi_RouteConstraints* constraints, const char* name, bool value, zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_RouteConstraints_setStringConstraint(
    zusarnapi_RouteConstraints* constraints, const char* name, const char* value,
    zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_RouteModifiers_setBoolModifier(zusarnapi_RouteModifiers* modifiers,
                                                               const char* name, bool value,
                                                               zuerr_Status* status);
ZUSARNAPI_EXPORT void zusarnapi_RouteModifiers_setStringModifier(
    zusarnapi_RouteModifiers* modifiers, const char* name, const char* value, zuerr_Status* status);

/* Containers. Walk them with begin, isEnd and next; an accessor given an
 * iterator at the end answers NULL or false. */
ZUSARNAPI_EXPORT zusarnapi_DeviceIterator
zusarnapi_DeviceContainer_begin(const zusarnapi_DeviceContainer* devices);
ZUSARNAPI_EXPORT void zusarnapi_DeviceIterator_next(zusarnapi_DeviceIterator* iterator);
ZUSARNAPI_EXPORT bool zusarnapi_DeviceIterator_isEnd(const zusarnapi_DeviceContainer* devices,
                                                     zusarnapi_DeviceIterator iterator);
ZUSARNAPI_EXPORT const char* zusarnapi_DeviceIterator_getDeviceName(
    const zusarnapi_DeviceContainer* devices, zusarnapi_DeviceIterator iterator);
ZUSARNAPI_EXPORT const zusarnapi_TerminalContainer* zusarnapi_DeviceIterator_getTerminalContainer(
    const zusarnapi_DeviceContainer* devices, zusarnapi_DeviceIterator iterator);
ZUSARNAPI_EXPORT void zusarnapi_DeviceContainer_destroy(zusarnapi_DeviceContainer* devices);

ZUSARNAPI_EXPORT zusarnapi_TerminalIterator
zusarnapi_TerminalContainer_begin(const zusarnapi_TerminalContainer* terminals);
ZUSARNAPI_EXPORT void zusarnapi_TerminalIterator_next(zusarnapi_TerminalIterator* iterator);
ZUSARNAPI_EXPORT bool zusarnapi_TerminalIterator_isEnd(const zusarnapi_TerminalContainer* terminals,
                                                       zusarnapi_TerminalIterator iterator);
/* The terminal's attribute of that name and type; -52005 when it has none. */
ZUSARNAPI_EXPORT const char* zusarnapi_TerminalIterator_getStringAttribute(
    const zusarnapi_TerminalContainer* terminals, zusarnapi_TerminalIterator iterator,
    const char* name, zuerr_Status* status);
ZUSARNAPI_EXPORT bool zusarnapi_TerminalIterator_getBoolAttribute(
    const zusarnapi_TerminalContainer* terminals, zusarnapi_TerminalIterator iterator,
    const char* name, zuerr_Status* status);
/* Only for containers from zusarnapi_getTerminalNamesAndAttributesForDevice;
 * a device's terminal container goes with its device container. */
ZUSARNAPI_EXPORT void zusarnapi_TerminalContainer_destroy(zusarnapi_TerminalContainer* terminals);

#ifdef __cplusplus
}
#endif

#endif /* ZUSARNAPI_H */
