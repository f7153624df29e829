// Reader for .ini descriptor files: a whole file becomes a document of
// sections and keys in file order, looked up by index or by name. Names
// compare without regard to case or surrounding white space. Failures are
// negative results; the reader knows nothing of statuses.
#pragma once

#include <cstdio>

#include <cstddef>

struct IniDocument;

// Files are read in chunks of this many bytes; lines may span chunks.
constexpr std::size_t ini_chunkSize = 2084;

// Option bits of a document.
enum : int {
  ini_keepEmptyValues = 1,    // keys with an empty value are kept (otherwise dropped)
  ini_stripDoubleQuotes = 2,  // a value enclosed in double quotes loses them
  ini_stripSingleQuotes = 4,  // a value enclosed in single quotes loses them
  ini_colonSeparates = 8,     // ":" separates like "="; keys before any section go to "(null)"
};

// Result codes.
enum : int {
  ini_errorOutOfMemory = -12,
  ini_errorNoSuchFile = -22,    // the path is null or names no existing file
  ini_errorWideEncoding = -3,   // the file starts with a UTF-16 or UTF-32 byte-order mark
  ini_errorCannotOpen = -5001,  // the file exists but cannot be opened
  ini_errorRead = -5002,        // reading the file failed
};

// flags must be 0. Null when flags is not 0 or memory runs out. A new
// document has only ini_stripDoubleQuotes set.
IniDocument* ini_new(int flags);
void ini_free(IniDocument* document);

// Replaces the option bits; they apply to the next load.
void ini_setOptions(IniDocument* document, int options);
int ini_options(const IniDocument* document);

// Loads a whole file, replacing the document's sections: 0 or a result code.
// A load that fails while parsing leaves the sections read up to the failure.
int ini_load(IniDocument* document, const char* path);
// The same from an open stream (byte-order mark check and parsing only; the
// document's path and modification time are left as they are).
int ini_loadStream(IniDocument* document, FILE* stream);

// The path and modification time of the last successful ini_load ("" and 0 before).
const char* ini_path(const IniDocument* document);
long long ini_modificationTime(const IniDocument* document);

int ini_sectionCount(const IniDocument* document);
// The name of the section at a 1-based index, also stored in *out when out is
// not null; null when there is no such section. Valid until the next load.
char* ini_sectionName(IniDocument* document, int index, char** out);

// A null section name stands for the section "(null)".
bool ini_hasKey(IniDocument* document, const char* section, const char* key);
// 1 found, 0 not found, ini_errorOutOfMemory. *out is the value with its
// escapes resolved, held in the document's scratch buffer until the next
// call; null when the key was not found.
int ini_getString(IniDocument* document, const char* section, const char* key, char** out);

// <0, 0, >0 like strcmp, ignoring leading and trailing white space and the
// case of letters.
int ini_compareNoCase(const char* a, const char* b);
