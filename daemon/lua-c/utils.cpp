#include "utils.h"

#include "status/exception.h"

namespace zusarn {

namespace {

constexpr const char* kUnit = "utils";
constexpr const char* kInvalidTerminalConstant = "zusarn::errors::kErrorInvalidTerm";
constexpr int kNoLeadingSlashLine = 55;
constexpr int kNoSecondSlashLine = 59;
constexpr int kEmptyTerminalLine = 67;

constexpr const char* kCallerCodeConstant = "errorCodeToUse";
constexpr int kTerminalNotFoundLine = 86;
constexpr const char* kTerminalNotFoundText = "Terminal not found";

[[noreturn]] void throwMalformed(int line) {
  zuerr::Exception error;
  zuerr::Status* status = error.status();
  zuerr_setCode(status, kInvalidTerminal);
  zuerr::StatusJsonBuilder(status)
      .addString("error_constant", kInvalidTerminalConstant)
      .addSourceLocation(zuerr::SourceLocation{kUnit, line, ZU_COMPONENT});
  throw error;
}

}  // namespace

void splitTerminalUri(const std::string& uri, std::string* device, std::string* terminal) {
  if (uri.empty() || uri[0] != '/') throwMalformed(kNoLeadingSlashLine);
  const std::string::size_type second = uri.find('/', 1);
  if (second == std::string::npos) throwMalformed(kNoSecondSlashLine);
  if (device) device->assign(uri, 1, second - 1);
  if (second + 1 == uri.size()) throwMalformed(kEmptyTerminalLine);
  if (terminal) terminal->assign(uri, second + 1, std::string::npos);
}

void resolveTerminalUri(TerminalDirectory& directory, const std::string& uri, std::string* device,
                        std::string* terminal, std::string* deviceId, int32_t errorCode) {
  std::string deviceName;
  std::string terminalName;
  splitTerminalUri(uri, &deviceName, &terminalName);
  std::string id = directory.resolveDeviceName(deviceName);
  if (!directory.hasTerminal(id, terminalName)) {
    zuerr::Exception error;
    zuerr::Status* status = error.status();
    zuerr_setCode(status, errorCode);
    zuerr::StatusJsonBuilder(status)
        .addString("error_constant", kCallerCodeConstant)
        .addSourceLocation(zuerr::SourceLocation{kUnit, kTerminalNotFoundLine, ZU_COMPONENT})
        .beginObject("zusarn_debug")
        .addString("msg", kTerminalNotFoundText)
        .addStdString("uri", uri)
        .end();
    throw error;
  }
  if (device) *device = std::move(deviceName);
  if (terminal) *terminal = std::move(terminalName);
  if (deviceId) *deviceId = std::move(id);
}

}  // namespace zusarn
