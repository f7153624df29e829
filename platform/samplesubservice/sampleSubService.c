/* A sub-service that does nothing but keep a journal of the daemon's calls,
 * so that tests can check which calls came, in what order and with what
 * status. It is built once per sub-service name (SAMPLESS_NAME); a build can
 * leave out entry points (SAMPLESS_OMIT_<function>).
 *
 * Controls, read from the environment at every call:
 *   ZUSARN_SAMPLESS_JOURNAL  file that each call appends "<name> <function>\n" to;
 *                            initialize and start add " stale" when the status
 *                            they were handed was not fresh and empty
 *   ZUSARN_SAMPLESS_FAIL     space-separated "<name>.initialize" / "<name>.start"
 *                            words: those calls report an error */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "status/status.h"

#define SAMPLESS_EXPORT __attribute__((visibility("default")))
#define SAMPLESS_JOIN(name, function) zusarn_ss_##name##_##function
#define SAMPLESS_ENTRY(name, function) SAMPLESS_JOIN(name, function)
#define SAMPLESS_TEXT(name) #name
#define SAMPLESS_STRING(name) SAMPLESS_TEXT(name)

static const char* const kName = SAMPLESS_STRING(SAMPLESS_NAME);
static const char* const kJournalVariable = "ZUSARN_SAMPLESS_JOURNAL";
static const char* const kFailVariable = "ZUSARN_SAMPLESS_FAIL";
static const int32_t kRequestedFailureCode = -52003;
static const char* const kRequestedFailurePayload =
    "{\"error_constant\":\"zuorsaerr_softwareFaultORSAInternalUseOnly\","
    "\"file\":\"sampleSubService\",\"component\":\"samplesubservice\","
    "\"samplesubservice_debug\":{\"msg\":\"failure requested through ZUSARN_SAMPLESS_FAIL\"}}";

static void record(const char* function, const zuerr_Status* status) {
  const char* journal = getenv(kJournalVariable);
  if (!journal || !*journal) return;
  FILE* file = fopen(journal, "a");
  if (!file) return;
  const int stale = status && (status->code != 0 || status->json != NULL);
  fprintf(file, "%s %s%s\n", kName, function, stale ? " stale" : "");
  fclose(file);
}

static int failureRequested(const char* function) {
  const char* words = getenv(kFailVariable);
  if (!words) return 0;
  const size_t nameLength = strlen(kName);
  const size_t functionLength = strlen(function);
  while (*words) {
    while (*words == ' ') ++words;
    const char* end = words;
    while (*end && *end != ' ') ++end;
    if ((size_t)(end - words) == nameLength + 1 + functionLength &&
        memcmp(words, kName, nameLength) == 0 && words[nameLength] == '.' &&
        memcmp(words + nameLength + 1, function, functionLength) == 0)
      return 1;
    words = end;
  }
  return 0;
}

static void answer(const char* function, zuerr_Status* status) {
  record(function, status);
  if (failureRequested(function) && zuerr_setCode(status, kRequestedFailureCode))
    zuerr_setJson(status, kRequestedFailurePayload);
}

#ifndef SAMPLESS_OMIT_getAPIVersion
SAMPLESS_EXPORT int SAMPLESS_ENTRY(SAMPLESS_NAME, getAPIVersion)(void) {
  record("getAPIVersion", NULL);
  return 1;
}
#endif

#ifndef SAMPLESS_OMIT_initialize
SAMPLESS_EXPORT void SAMPLESS_ENTRY(SAMPLESS_NAME, initialize)(zuerr_Status* status) {
  answer("initialize", status);
}
#endif

#ifndef SAMPLESS_OMIT_start
SAMPLESS_EXPORT void SAMPLESS_ENTRY(SAMPLESS_NAME, start)(zuerr_Status* status) {
  answer("start", status);
}
#endif

#ifndef SAMPLESS_OMIT_stop
SAMPLESS_EXPORT void SAMPLESS_ENTRY(SAMPLESS_NAME, stop)(void) { record("stop", NULL); }
#endif

#ifndef SAMPLESS_OMIT_cleanup
SAMPLESS_EXPORT void SAMPLESS_ENTRY(SAMPLESS_NAME, cleanup)(void) { record("cleanup", NULL); }
#endif
