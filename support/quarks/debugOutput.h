// A tiny console channel for assertion messages. Its three entries can be
// swapped (tests capture the output; an embedding host may route it); swap
// them before other threads use the channel.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace zuorsa {

// Where an assertion fired: the deliverable, the source unit, the line.
struct DebugLocation {
  const char* component;
  const char* file;
  int line;
};

struct DebugOutputTable {
  void (*write)(const char* text);
  // Must not return; halt() stops the process if it does.
  void (*halt)(const DebugLocation& location, const char* text);
  int (*format)(char* buffer, size_t size, const char* format, va_list arguments);
};

// The process-wide table, initially the defaults: standard error, abort, vsnprintf.
DebugOutputTable& debugOutputTable();

// Formats into a 512-byte buffer (longer output is cut at 511 characters) and
// hands it to the table's write entry.
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Calls the table's halt entry; never returns to its caller.
[[noreturn]] void halt(const DebugLocation& location, const char* text);

}  // namespace zuorsa
