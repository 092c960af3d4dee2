// The console's JSON request reader.
#include "handlers/json_reader.hpp"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <cmath>

namespace handlers {
namespace json = boost::json;
namespace {

// Turns a request body into typed fields in two steps: the text is parsed to one JSON tree, then
// the reader overloads walk it and write into the caller's record. ReadJsonObject picks the field
// for a key and the field's closure calls the reader of its type, so nested records recurse
// through the same functions. A JsonPath grows on the way down, and DecodeJsonWith turns a thrown
// JsonError into a returned text.
bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string_view KindName(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

[[noreturn]] void Fail(const JsonPath& path, std::string_view what) {
  if (path.text.empty()) throw JsonError(std::string(what));
  throw JsonError(fmt::format("{}: {}", path.text, what));
}

}  // namespace

JsonPath JsonPath::Key(std::string_view key) const {
  return {text.empty() ? std::string(key) : fmt::format("{}.{}", text, key)};
}

JsonPath JsonPath::Index(std::size_t index) const { return {fmt::format("{}[{}]", text, index)}; }

json::value ParseFirstJsonValue(std::string_view body) {
  // Tested first because the parser would report a blank body as incomplete, and the text would
  // then be "unexpected EOF" instead of "EOF".
  if (IsBlank(body)) throw JsonError("EOF");
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::parser parser({}, options);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(body.data(), body.size(), ec);
  if (ec == json::error::incomplete) throw JsonError("unexpected EOF");
  if (ec == json::error::too_deep) throw JsonError(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  if (ec) throw JsonError(fmt::format("invalid JSON at offset {}: {}", used, ec.message()));
  return parser.release();
}

void ThrowWrongKind(const json::value& value, const JsonPath& path, std::string_view expected) {
  Fail(path, fmt::format("expected {}, got {}", expected, KindName(value)));
}

void ReadJson(const json::value& value, const JsonPath& path, std::string& out) {
  if (value.is_null()) return;
  const json::string* text = value.if_string();
  if (!text) ThrowWrongKind(value, path, "a string");
  out.assign(text->data(), text->size());
}

void ReadJson(const json::value& value, const JsonPath& path, int64_t& out) {
  switch (value.kind()) {
    case json::kind::null: return;
    case json::kind::int64: out = value.get_int64(); return;
    // The parser picks uint64 just for integers above the int64 maximum, so 9223372036854775808
    // lands here.
    case json::kind::uint64: Fail(path, "number out of range for a 64-bit integer");
    case json::kind::double_: {
      // The parser keeps integers written without fraction or exponent as integers, so a
      // double here is either such a form or an integer too large for 64 bits.
      double number = value.get_double();
      // Both outcomes are refusals and differ in text alone: 18446744073709551616 arrives as about
      // 1.8e19 and is out of range, while 1.0 and 1e3 get the second message although their values
      // are whole.
      if (std::isinf(number) || (number == std::trunc(number) && std::fabs(number) >= 9.2e18))
        Fail(path, "number out of range for a 64-bit integer");
      Fail(path, "expected an integer without fraction or exponent");
    }
    default: ThrowWrongKind(value, path, "an integer");
  }
}

void ReadJson(const json::value& value, const JsonPath& path, bool& out) {
  if (value.is_null()) return;
  const bool* flag = value.if_bool();
  if (!flag) ThrowWrongKind(value, path, "a boolean");
  out = *flag;
}

void ReadJsonObject(const json::value& value, const JsonPath& path, const std::vector<JsonField>& fields) {
  if (value.is_null()) return;
  const json::object* object = value.if_object();
  if (!object) ThrowWrongKind(value, path, "an object");
  for (const auto& [key, member] : *object) {
    const JsonField* target = nullptr;
    for (const JsonField& field : fields) {
      if (field.key == std::string_view(key)) {
        target = &field;
        break;
      }
    }
    // Runs after the exact pass has failed over the whole list, so the order of the fields can't
    // let a case variant shadow an exact key. Two spellings in one body, such as "to" and "TO",
    // both reach the same field, and the later non-null one wins.
    if (!target) {
      for (const JsonField& field : fields) {
        if (boost::beast::iequals(field.key, key)) {
          target = &field;
          break;
        }
      }
    }
    if (target) target->read(member, path.Key(target->key));
  }
}

// Catches JsonError alone; another exception passes to the caller. Nothing is rolled back, so a
// caller that must keep its record intact decodes into a local first, as SaveMail does.
std::optional<std::string> DecodeJsonWith(std::string_view body, const std::function<void(const json::value&)>& read) {
  try {
    json::value root = ParseFirstJsonValue(body);
    read(root);
  } catch (const JsonError& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

}  // namespace handlers
