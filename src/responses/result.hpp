// The envelope of every JSON answer of the console: code, message, data.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "utils/net.hpp"

namespace responses {

struct Result {
  int64_t code = 200;
  std::string message = "ok";
  boost::json::value data = nullptr;
};

inline constexpr int64_t kOk = 200;
inline constexpr int64_t kUnauthorized = 401;
inline constexpr int64_t kFailure = 500;

// Compact JSON, keys in the order code, message, data; <, > and & inside strings as
// \u003c, \u003e and \u0026; other text as UTF-8.
std::string Serialize(const Result& result);

// HTTP 200 with Content-Type "application/json; charset=utf-8" and the serialized body.
http::response<http::string_body> JsonAnswer(const Result& result);

}  // namespace responses
