#include "utils_mbs.h"

#include <string>

namespace zuxlator {
namespace {

constexpr int32_t kInvalidParameterCode = -52005;
constexpr const char* kInvalidParameterConstant = "zuorsaerr_invalidParameter";
constexpr int32_t kFeatureUnsupportedCode = -52002;
constexpr const char* kFeatureUnsupportedConstant = "err";
constexpr int32_t kInvalidLanguageLine = 26;
constexpr const char* kConversionUnit = "mbsToUtf8";
constexpr int32_t kConversionLine = 33;
constexpr const char* kInvalidLanguageText = "invalid language";

}  // namespace

void mbsToUtf8(int64_t lang, const char* text, std::size_t length, zukpl::String& out,
               zuerr::Status* status) {
  out.clear();
  if (lang < 0 || lang > 5) {
    if (zuerr_setCode(status, kInvalidParameterCode)) {
      zuerr::StatusJsonBuilder(status)
          .addString("error_constant", kInvalidParameterConstant)
          .addSourceLocation(zuerr::SourceLocation{"utils_mbs", kInvalidLanguageLine, ZU_COMPONENT})
          .beginObject("zuxlator_debug")
          .addString("gxerrorsparser", kInvalidLanguageText)
          .addRaw("lang", std::to_string(lang))
          .end();
    }
    return;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      if (zuerr_setCode(status, kFeatureUnsupportedCode)) {
        zuerr::StatusJsonBuilder(status)
            .addString("error_constant", kFeatureUnsupportedConstant)
            .addSourceLocation(
                zuerr::SourceLocation{kConversionUnit, kConversionLine, ZU_COMPONENT});
      }
      return;
    }
  }
  out.assign(text, length, status);
}

}  // namespace zuxlator
