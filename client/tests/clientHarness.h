// Shared by the client library's tests: statuses, sessions on test socket
// names, and the bytes of replies for the scripted peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ClientSession.h"
#include "status/status.h"
#include "status/tests/statusChecks.h"
#include "support/rawFramedPeer.h"
#include "zusarnapi.h"

namespace zusarn_client_test {

using zuerr_testing::OwnedStatus;

inline nlohmann::json payloadJson(const zuerr::Status& status) {
  if (status.json == nullptr) return nlohmann::json::object();
  return nlohmann::json::parse(status.json, nullptr, false);
}

// Whether the payload's "file" and "line" name a line inside the definition
// of `function` in the library's source: the code that reported it.
inline ::testing::AssertionResult locatedIn(const nlohmann::json& payload,
                                            const std::string& function) {
  const std::string file = payload.value("file", "");
  if (!payload.contains("line") || !payload["line"].is_number_integer()) {
    return ::testing::AssertionFailure() << "no integer \"line\" in " << payload.dump();
  }
  const int line = payload["line"].get<int>();
  std::ifstream source(std::string(ZUSARN_SOURCE_DIR) + "/client/" + file + ".cpp");
  if (!source) return ::testing::AssertionFailure() << "no source unit \"" << file << "\"";
  int first = 0;
  std::string text;
  for (int number = 1; std::getline(source, text); ++number) {
    // A definition starts at the left margin; its body ends at a brace there.
    if (first == 0 && !text.empty() && text[0] != ' ' &&
        text.find(function + "(") != std::string::npos) {
      first = number;
    } else if (first != 0 && text == "}") {
      if (line >= first && line <= number) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << file << ":" << line << " is outside " << function
                                           << " (lines " << first << " to " << number << ")";
    }
  }
  return ::testing::AssertionFailure() << "no definition of " << function << " in " << file;
}

struct SessionDeleter {
  void operator()(zusarnapi_Session* session) const { zusarnapi_destroySession(session); }
};
using Session = std::unique_ptr<zusarnapi_Session, SessionDeleter>;

// One connection attempt with the handshake, as the create functions make it.
inline Session connectTo(const std::string& socketPath, bool isImmediate, zuerr::Status* status) {
  return Session(reinterpret_cast<zusarnapi_Session*>(
      zusarn::client::connectSession(socketPath, isImmediate, status).release()));
}

inline std::string bigEndian32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  return out;
}

// Result records as the binary protocol writes them.
inline std::string emptyResult() { return std::string(1, '\0'); }
inline std::string i32Result(int32_t value) {
  return std::string("\x08\x00\x00", 3) + bigEndian32(static_cast<uint32_t>(value)) +
         std::string(1, '\0');
}
inline std::string errResult(int32_t code, const std::string& description) {
  return std::string("\x0c\x00\x01", 3) + std::string("\x08\x00\x01", 3) +
         bigEndian32(static_cast<uint32_t>(code)) + std::string("\x0b\x00\x02", 3) +
         bigEndian32(static_cast<uint32_t>(description.size())) + description +
         std::string(2, '\0');
}
inline std::string stringListResult(const std::vector<std::string>& names) {
  std::string out = std::string("\x0f\x00\x00\x0b", 4) + bigEndian32(names.size());
  for (const std::string& name : names) out += bigEndian32(name.size()) + name;
  return out + std::string(1, '\0');
}
// An application exception (message, type) as the EXCEPTION message body.
inline std::string applicationException(const std::string& message, int32_t type) {
  return std::string("\x0b\x00\x01", 3) + bigEndian32(message.size()) + message +
         std::string("\x08\x00\x02", 3) + bigEndian32(static_cast<uint32_t>(type)) +
         std::string(1, '\0');
}

// The method name of a CALL frame the library sent.
inline std::string calledMethod(const std::string& payload) {
  if (payload.size() < 8) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const size_t length = (size_t{p[4]} << 24) | (size_t{p[5]} << 16) | (size_t{p[6]} << 8) | p[7];
  return payload.substr(8, length);
}

// A peer that passes the handshake and answers every other call through
// `answer`, which gets the call's index after the handshakes.
inline zusarn_test::RawFramedPeer::Responder handshakeThen(
    std::function<zusarn_test::RawFramedPeer::Answer(const std::string& method, size_t call)>
        answer) {
  auto calls = std::make_shared<size_t>(0);
  return [answer, calls](const std::string& payload, size_t) {
    const std::string method = calledMethod(payload);
    if (method == "version") {
      return zusarn_test::RawFramedPeer::Answer{zusarn_test::replyFrame("version", emptyResult())};
    }
    return answer(method, (*calls)++);
  };
}

}  // namespace zusarn_client_test
