// Feeds arbitrary payload texts to a status and appends to them the way
// raisers and the translator section do. The buffer contract must hold after
// every step, and a payload that began as one JSON object must stay one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "status/status.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void checkBuffer(const zuerr::Status& status) {
  if (!status.json) {
    check(status.capacity == 0);
    return;
  }
  check(status.capacity >= 4 && status.json[status.capacity - 1] == 'J');
  size_t length = strnlen(status.json, status.capacity - 1);
  check(length < status.capacity - 1);
  for (size_t i = length; i < status.capacity - 1; ++i) check(status.json[i] == '\0');
}

bool isOneObject(const char* text) {
  JsonzToken token;
  const char* after = jsonz_parseValue(text, &token);
  return after && token.type == jsonz_typeObject && text[0] == '{' && *after == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t steps = data[0];
  // The first half after the control byte is the payload, the rest a value.
  const size_t split = 1 + (size - 1) / 2;
  std::string text(reinterpret_cast<const char*>(data) + 1, split - 1);
  std::string value(reinterpret_cast<const char*>(data) + split, size - split);
  text = text.c_str();

  zuerr::Status status;
  zuerr_initStatus(&status);
  status.code = (steps & 1) ? 5 : 0;
  check(zuerr_setJson(&status, text.c_str()) != nullptr);
  checkBuffer(status);
  const bool object = isOneObject(status.json);

  if (steps & 2) {
    zuerr::StatusJsonBuilder annotations =
        zuerr::openTranslatorOrderedData("vekator_zusarn", &status);
    annotations.position = jsonz_beginObjectGrow(annotations.position, nullptr, annotations.grow);
    annotations.addStdString("value", value);
    checkBuffer(status);
  }
  if (steps & 4) {
    zuerr::StatusJsonBuilder(&status).beginObject("zusarn_debug").addStdString("msg", value).end();
    checkBuffer(status);
  }
  if (steps & 8) {
    zuerr_setCodeWithLocation(&status, -1, zuerr::SourceLocation{"fuzz", 1, "zusarn"});
    checkBuffer(status);
    check(status.code == -1);
  }
  if (steps & 16) {
    zuerr::Status copy;
    zuerr_initStatus(&copy);
    check(zuerr_assignStatus(&copy, &status));
    check(copy.code == status.code);
    check((copy.json == nullptr) == (status.json == nullptr));
    if (copy.json) check(std::strcmp(copy.json, status.json) == 0);
    copy.reallocate(&copy, 0);
  }
  if (object && !(steps & 8)) check(isOneObject(status.json));

  status.reallocate(&status, 0);
  return 0;
}
