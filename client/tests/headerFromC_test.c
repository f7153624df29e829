/* zusarnapi.h as a C99 program sees it: it compiles alone, with the status
 * record laid out as the library's. */
#include "zusarnapi.h"

#include <stddef.h>

typedef char statusIs24Bytes[sizeof(zuerr_Status) == 24 ? 1 : -1];
typedef char codeFirst[offsetof(zuerr_Status, code) == 0 ? 1 : -1];
typedef char capacitySecond[offsetof(zuerr_Status, capacity) == 4 ? 1 : -1];
typedef char reallocateThird[offsetof(zuerr_Status, reallocate) == 8 ? 1 : -1];
typedef char jsonLast[offsetof(zuerr_Status, json) == 16 ? 1 : -1];

/* Called from the C++ test: one call through the C declarations. */
int zusarnapiFromC_showRoute(zuerr_Status* status, char** text) {
  *text = zusarnapi_showRoute(NULL, 0, status);
  return *text != NULL;
}
