/*
 * Accepts only seven-bit text, whose bytes are the same in UTF-8, and copies it unchanged; the
 * language is checked for range but selects no conversion.
 */
#include "utils_mbs.h"

#include <string>

#include "status/throwError.h"

namespace zuxlator {
namespace {

constexpr zuerr::Unit kUnit{"utils_mbs", ZU_COMPONENT};
constexpr int32_t kInvalidLanguageLine = 26;
constexpr zuerr::Unit kConversionUnit{"mbsToUtf8", ZU_COMPONENT};
constexpr int32_t kConversionLine = 33;
constexpr const char* kInvalidLanguageText = "invalid language";

}  // namespace

void mbsToUtf8(int64_t lang, const char* text, std::size_t length, zukpl::String& out,
               zuerr::Status* status) {
  // Cleared first, so that both refusals leave an empty result.
  out.clear();
  if (lang < 0 || lang > 5) {
    zuerr::setError(status, zuerr::errors::kZuorsaInvalidParameter, kUnit.at(kInvalidLanguageLine),
                    zuerr::ErrorDetails()
                        .open("zuxlator_debug")
                        .text("gxerrorsparser", kInvalidLanguageText)
                        .number("lang", lang));
    return;
  }
  for (std::size_t i = 0; i < length; ++i) {
    // Where plain char is signed, byte 0xE9 would read as -23 and pass the test without the cast.
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      zuerr::setError(status, zuerr::errors::kTextNotAscii, kConversionUnit.at(kConversionLine));
      return;
    }
  }
  out.assign(text, length, status);
}

}  // namespace zuxlator
