// Error-description files: texts for status codes, one file holding many
// codes, installed in one directory per language below an error directory
// and in a directory per driver.
//
//   <?xml version="1.0" ...>
//   <zudocument>
//   <zuerror code="-89129">
//   text, any number of lines
//   </zuerror>
//   <zucomment> ... </zucomment>
//   </zudocument>
//
// Tags are matched at line starts, ignoring case. Lines are read at most 1023
// bytes at a time, so a longer line counts as several.
#pragma once

#include <cstdint>
#include <cstdio>

#include "status/status.h"
#include "strings/basicString.h"

namespace zuxlator {

// "English", "French", "German", "Japanese", "Korean", "ChineseS" for 0 to 5;
// any other index is -52005 and "".
const char* languageDirName(int64_t language, zuerr::Status* status);

// Clears out, then (when the status holds no error) puts the description of
// code from the file into it; out stays empty when the file has none.
void parseStatusExplanationFile(const char* path, int32_t code, zukpl::String& out,
                                zuerr::Status* status);
// The same over an open stream, from its first line on.
void parseStatusExplanationStream(std::FILE* file, int32_t code, zukpl::String& out,
                                  zuerr::Status* status);

// The description of code from the first regular "*.txt" or "*.err" file of
// directory that has one, in the order the directory lists its entries.
void findDescriptionInDir(const char* directory, int32_t code, zukpl::String& out,
                          zuerr::Status* status);

// errorsDir/<languageDirName(language)>, then errorsDir itself when the
// language directory has nothing (and no error arose).
void findDescriptionInErrorsDir(const char* errorsDir, int32_t code, int64_t language,
                                zukpl::String& out, zuerr::Status* status);

// A path that names a regular file is parsed as one; anything else is
// searched as a directory.
void findDescriptionInFileOrDir(const char* path, int32_t code, zukpl::String& out,
                                zuerr::Status* status);

}  // namespace zuxlator
