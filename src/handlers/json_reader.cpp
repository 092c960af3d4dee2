// The console's JSON request reader.
#include "handlers/json_reader.hpp"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <cmath>

namespace handlers {
namespace json = boost::json;
namespace {

// Turns the text of a request body into a JSON value and decodes that value over a record the
// caller already holds. DecodeJsonWith parses first and hands the root to a reader; for a record,
// ReadJsonObject then passes each member to the reader of its field, which may descend further.
// The path grows by one key or index per level, so that an error names the spot. Failures travel
// back as utils::Error, and the first one ends the walk with the fields read before it already
// changed.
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

utils::Error Failed(std::string text) { return utils::Error{std::move(text), nullptr}; }

utils::Error Failed(const JsonPath& path, std::string_view what) {
  // The root has an empty path, so its errors carry no "path: " prefix.
  if (path.text.empty()) return Failed(std::string(what));
  return Failed(fmt::format("{}: {}", path.text, what));
}

}  // namespace

JsonPath JsonPath::Key(std::string_view key) const {
  return {text.empty() ? std::string(key) : fmt::format("{}.{}", text, key)};
}

JsonPath JsonPath::Index(std::size_t index) const { return {fmt::format("{}[{}]", text, index)}; }

utils::Result<json::value> ParseFirstJsonValue(std::string_view body) {
  // Tested before parsing so that a blank body gives "EOF", while a value cut short, such as
  // {"id":, gives "unexpected EOF" below.
  if (IsBlank(body)) return Failed("EOF");
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::parser parser({}, options);
  boost::system::error_code ec;
  // write_some accepts text after a complete value, where write would refuse it. On a failure its
  // return value serves as the offset in the message.
  std::size_t used = parser.write_some(body.data(), body.size(), ec);
  if (ec == json::error::incomplete) return Failed("unexpected EOF");
  if (ec == json::error::too_deep) return Failed(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  if (ec) return Failed(fmt::format("invalid JSON at offset {}: {}", used, ec.message()));
  return parser.release();
}

utils::Error WrongKind(const json::value& value, const JsonPath& path, std::string_view expected) {
  return Failed(path, fmt::format("expected {}, got {}", expected, KindName(value)));
}

utils::Result<void> ReadJson(const json::value& value, const JsonPath& path, std::string& out) {
  if (value.is_null()) return {};
  const json::string* text = value.if_string();
  if (!text) return WrongKind(value, path, "a string");
  out.assign(text->data(), text->size());
  return {};
}

utils::Result<void> ReadJson(const json::value& value, const JsonPath& path, int64_t& out) {
  switch (value.kind()) {
    case json::kind::null:
      return {};
    case json::kind::int64:
      out = value.get_int64();
      return {};
    // The parser uses this kind only for integers above the int64_t maximum, such as
    // 9223372036854775808.
    case json::kind::uint64:
      return Failed(path, "number out of range for a 64-bit integer");
    case json::kind::double_: {
      // The parser keeps integers written without fraction or exponent as integers, so a
      // double here is either such a form or an integer too large for 64 bits.
      double number = value.get_double();
      // Both outcomes are errors; the test only picks the text. 1e19 is whole and beyond the
      // limit, so it is out of range, while 2.5 and 1.0 get the message about fraction or
      // exponent.
      if (std::isinf(number) || (number == std::trunc(number) && std::fabs(number) >= 9.2e18))
        return Failed(path, "number out of range for a 64-bit integer");
      return Failed(path, "expected an integer without fraction or exponent");
    }
    default:
      return WrongKind(value, path, "an integer");
  }
}

utils::Result<void> ReadJson(const json::value& value, const JsonPath& path, bool& out) {
  if (value.is_null()) return {};
  const bool* flag = value.if_bool();
  if (!flag) return WrongKind(value, path, "a boolean");
  out = *flag;
  return {};
}

utils::Result<void> ReadJsonObject(const json::value& value, const JsonPath& path,
                                   const std::vector<JsonField>& fields) {
  if (value.is_null()) return {};
  const json::object* object = value.if_object();
  if (!object) return WrongKind(value, path, "an object");
  // Members come in the order of the body, so with "Id" and then "id" both reaching one field, the
  // later value stands.
  for (const auto& [key, member] : *object) {
    const JsonField* target = nullptr;
    for (const JsonField& field : fields) {
      if (field.key == std::string_view(key)) {
        target = &field;
        break;
      }
    }
    // The second pass starts only after no field matched exactly; a single pass could give the key
    // to an earlier field that differs in letter case.
    if (!target) {
      for (const JsonField& field : fields) {
        if (boost::beast::iequals(field.key, key)) {
          target = &field;
          break;
        }
      }
    }
    if (!target) continue;
    // The path takes the field's own spelling: a text under "ORDERID" is reported as "orderId:
    // expected an integer, got a string".
    if (utils::Result<void> read = target->read(member, path.Key(target->key)); !read) return read;
  }
  return {};
}

utils::Result<void> DecodeJsonWith(std::string_view body,
                                   const std::function<utils::Result<void>(const json::value&)>& read) {
  utils::Result<json::value> root = ParseFirstJsonValue(body);
  if (!root) return root.error();
  // The parsed value lives only until this call returns, so `read` must copy whatever it keeps.
  return read(*root);
}

}  // namespace handlers
