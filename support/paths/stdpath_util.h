// The shared directory of installed data and the whole-file reader beneath
// it. The shared directory's location is the trimmed content of a small file
// at a fixed path, with a fixed default when that file cannot be read.
//
// The readers are inline because their payloads name the deliverable
// (ZU_COMPONENT) and grow their buffers through the reporting allocator.
#pragma once

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "paths/captureErrno.h"
#include "status/errorTable.h"
#include "status/exception.h"
#include "status/status.h"
#include "status/throwError.h"
#include "strings/err/Allocator.h"
#include "strings/vector.h"

namespace zudorn {

constexpr const char* kSharedDirFile = "/etc/quorvel/share/share.dir";
constexpr const char* kDefaultSharedDir = "/usr/local/quorvel/share";

constexpr zuerr::Unit kUtilUnit{"stdpath_util", ZU_COMPONENT};
constexpr int32_t kOpenFailedLine = 224;
constexpr int32_t kReadFailedLine = 249;
constexpr const char* kDebugMember = "zudorn_debug";
constexpr const char* kOpenFailedText = "error opening file";
constexpr const char* kShortReadText = "didn't read full content of file";
constexpr const char* kUnknownSizeText = "couldn't determine the size of file";

using ByteVector = zukpl::Vector<char>;

// Cuts the end back past white space, NUL and "/", then drops leading white
// space. A leading "/" stays.
inline std::string trimSharedDirText(const char* text, std::size_t length) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const char* begin = text;
  const char* end = text + length;
  while (end > begin && (isSpace(end[-1]) || end[-1] == '\0' || end[-1] == '/')) --end;
  while (begin < end && isSpace(*begin)) ++begin;
  return std::string(begin, end);
}

namespace detail {
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

inline void reportReadFailure(const char* path, const captureErrno& captured, const char* desc,
                              const std::size_t* sizes, zuerr::Status* status) {
  if (!zuerr::setError(status, zuerr::errors::kZuorsaOsFault, kUtilUnit.at(kReadFailedLine)))
    return;
  // The errno members follow the location, ahead of the debug object.
  zuerr::StatusJsonBuilder builder(status);
  addErrnoInternalError(builder, captured).beginObject(kDebugMember).addString("desc", desc);
  if (sizes)
    builder.addRaw("fileSize", std::to_string(static_cast<uint64_t>(sizes[0])))
        .addRaw("fread_return", std::to_string(static_cast<uint64_t>(sizes[1])));
  builder.addString("filename", path).end();
}
}  // namespace detail

// Reads a whole file into out (replacing its content) followed by a NUL.
// Does nothing when the status already holds an error.
inline void readWholeFile(const char* path, ByteVector& out, zuerr::Status* status) {
  if (status->code < 0) return;
  try {
    out.clear();
    std::unique_ptr<std::FILE, detail::FileCloser> file(std::fopen(path, "rb"));
    if (!file) {
      captureErrno captured(errno);
      if (zuerr::setError(status, zuerr::errors::kZuorsaResourceNotFound,
                          kUtilUnit.at(kOpenFailedLine))) {
        zuerr::StatusJsonBuilder builder(status);
        addErrnoInternalError(builder, captured)
            .beginObject(kDebugMember)
            .addString("desc", kOpenFailedText)
            .addString("filename", path)
            .end();
      }
      return;
    }
    // ftell gives -1 for a stream without a size (a FIFO, a device): that is
    // a read failure, not a length.
    // A directory opens but seeks to a meaningless end; refuse it before
    // sizing a buffer from that.
    struct stat info;
    long size = -1;
    if (::fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode))
      errno = EISDIR;
    else if (std::fseek(file.get(), 0, SEEK_END) == 0)
      size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
      detail::reportReadFailure(path, captureErrno(errno), kUnknownSizeText, nullptr, status);
      return;
    }
    const std::size_t length = static_cast<std::size_t>(size);
    if (!out.insert(0, length + 1, '\0', status)) return;
    errno = 0;
    const std::size_t read = std::fread(out.data(), 1, length, file.get());
    if (read != length) {
      const std::size_t sizes[2] = {length, read};
      detail::reportReadFailure(path, captureErrno(errno), kShortReadText, sizes, status);
    }
    out[read] = '\0';
  } catch (const std::bad_alloc&) {
    // Only the payload's own strings can throw; the reader never does.
    zukpl::err::Allocator::reportFailure(status);
  }
}

}  // namespace zudorn

// The shared directory as the given share-directory file names it, or the
// default when that file cannot be read (the failure is not reported). Does
// nothing when the status already holds an error. Tests point it at their
// own file; everything else uses the overload below.
inline void zudorn_sharedDir(const char* sharedDirFile, std::string& out, zuerr::Status* status) {
  if (status->code < 0) return;
  try {
    zuerr::Status own{0, 0, zuerr_defaultReallocate, nullptr};
    zudorn::ByteVector content;
    zudorn::readWholeFile(sharedDirFile, content, &own);
    const bool failed = own.code < 0;
    own.reallocate(&own, 0);
    if (failed)
      out = zudorn::kDefaultSharedDir;
    else
      out = zudorn::trimSharedDirText(content.data(), content.size() - 1);
  } catch (const std::bad_alloc&) {
    zukpl::err::Allocator::reportFailure(status);
  }
}

inline void zudorn_sharedDir(std::string& out, zuerr::Status* status) {
  zudorn_sharedDir(zudorn::kSharedDirFile, out, status);
}

namespace zudorn {

// As zudorn_sharedDir, throwing a zuerr::Exception on failure.
inline void sharedDir(const char* sharedDirFile, std::string& out) {
  zuerr::StatusGuard status;
  zudorn_sharedDir(sharedDirFile, out, &status);
}

inline void sharedDir(std::string& out) { sharedDir(kSharedDirFile, out); }

}  // namespace zudorn
