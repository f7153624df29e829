/* Lists the routable devices of a running zusarn daemon, routes a signal
 * between two modules, prints the devices and terminals the route runs
 * through, and takes the route down again: the C interface of libzusarnapi
 * and nothing else.
 *
 * Build against an installed prefix:
 *   cc route-info.c $(pkg-config --cflags --libs zusarnapi) -o route-info
 * Usage: route-info [SOURCE DESTINATION]
 * (defaults: /PXI1Slot2/PFI0 /PXI1Slot3/AI/StartTrigger, from a timing module
 * to a digitizer of the example system over a trigger line of the chassis) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zusarnapi.h>

/* The status record's buffer: NUL-filled after the text, 'J' in its last byte. */
static bool reallocateStatus(zuerr_Status* status, uint32_t capacity) {
  char* grown;
  if (capacity == 0) {
    free(status->json);
    status->json = NULL;
    status->capacity = 0;
    return true;
  }
  if (capacity <= status->capacity) return true;
  if (capacity > 0x7FFFFFFFu) return false;
  grown = calloc(capacity, 1);
  if (grown == NULL) return false;
  strcpy(grown, status->json != NULL ? status->json : "{}");
  grown[capacity - 1] = 'J';
  free(status->json);
  status->json = grown;
  status->capacity = capacity;
  return true;
}

static bool failed(const zuerr_Status* status, const char* what) {
  if (status->code >= 0) return false;
  fprintf(stderr, "route-info: %s failed with %d: %s\n", what, (int)status->code,
          status->json != NULL ? status->json : "{}");
  return true;
}

static void printRoute(const zusarnapi_DeviceContainer* devices, zuerr_Status* status) {
  zusarnapi_DeviceIterator device;
  for (device = zusarnapi_DeviceContainer_begin(devices);
       !zusarnapi_DeviceIterator_isEnd(devices, device); zusarnapi_DeviceIterator_next(&device)) {
    const zusarnapi_TerminalContainer* terminals =
        zusarnapi_DeviceIterator_getTerminalContainer(devices, device);
    zusarnapi_TerminalIterator terminal;
    printf("  device %s:", zusarnapi_DeviceIterator_getDeviceName(devices, device));
    for (terminal = zusarnapi_TerminalContainer_begin(terminals);
         !zusarnapi_TerminalIterator_isEnd(terminals, terminal);
         zusarnapi_TerminalIterator_next(&terminal)) {
      const char* name =
          zusarnapi_TerminalIterator_getStringAttribute(terminals, terminal, "name", status);
      printf(" %s", name != NULL ? name : "?");
    }
    printf("\n");
  }
}

int main(int argc, char** argv) {
  const char* source = argc == 3 ? argv[1] : "/PXI1Slot2/PFI0";
  const char* destination = argc == 3 ? argv[2] : "/PXI1Slot3/AI/StartTrigger";
  zuerr_Status status = {0, 0, reallocateStatus, NULL};
  zusarnapi_Session* session;
  zusarnapi_RouteAttributes* attributes;
  zusarnapi_DeviceContainer* route;
  char** devices;
  char** device;
  int32_t ticket;
  int result = 1;

  if (argc != 1 && argc != 3) {
    fprintf(stderr, "Usage: %s [SOURCE DESTINATION]\n", argv[0]);
    return 2;
  }
  session = zusarnapi_createSession(&status);
  if (failed(&status, "connecting to the daemon")) goto done;

  devices = zusarnapi_getRoutableDevices(session, &status);
  if (failed(&status, "listing the devices")) goto done;
  printf("routable devices:");
  for (device = devices; *device != NULL; ++device) printf(" %s", *device);
  printf("\n");
  zusarnapi_destroyStringArray(devices);

  attributes = zusarnapi_RouteAttributes_new(&status);
  zusarnapi_RouteAttributes_setOwnerName(attributes, "route-info example", &status);
  ticket = zusarnapi_calculateRoute(session, source, destination, attributes, &status);
  zusarnapi_RouteAttributes_destroy(attributes);
  zusarnapi_reserveRoute(session, ticket, &status);
  zusarnapi_programRoute(session, ticket, &status);
  if (failed(&status, "making the route")) goto done;
  printf("route %d from %s to %s runs through\n", (int)ticket, source, destination);

  route = zusarnapi_getRouteInfo(session, ticket, &status);
  if (failed(&status, "asking for the route")) goto done;
  printRoute(route, &status);
  zusarnapi_DeviceContainer_destroy(route);

  zusarnapi_unprogramRoute(session, ticket, &status);
  zusarnapi_unreserveRoute(session, ticket, &status);
  zusarnapi_destroyRoute(session, ticket, &status);
  if (failed(&status, "taking the route down")) goto done;
  printf("route %d taken down\n", (int)ticket);
  result = 0;

done:
  zusarnapi_destroySession(session);
  status.reallocate(&status, 0);
  return result;
}
