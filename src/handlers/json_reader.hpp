// The console's JSON request reader: reads the first JSON value of a body and decodes it
// over an existing record. Keys match exactly, else regardless of ASCII letter case;
// unknown keys are ignored; a missing key or null leaves the field as it was; types are
// strict (64-bit integers only, texts must be strings, booleans true or false).
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace handlers {

// A decoding failure is a utils::Error with a short text; the first one ends the decoding.

// Where a value sits in the body ("notify.sleep", "supplierAccount[2].id"), for error
// texts. Being a type of this namespace, it also lets the readers of records declared
// after this header be found from the templates below.
struct JsonPath {
  std::string text;
  JsonPath Key(std::string_view key) const;
  JsonPath Index(std::size_t index) const;
};

// Bodies nest no deeper than this; deeper ones are refused before any decoding.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses the first JSON value of `body`; whatever follows it is ignored. The error's
// text is "EOF" for an empty or blank body.
utils::Result<boost::json::value> ParseFirstJsonValue(std::string_view body);

// Readers of one value into a field. Null leaves the field as it was; any other value of
// the wrong kind is an error.
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, std::string& out);
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, int64_t& out);
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, bool& out);

// A present, non-null value sets the optional (decoding over what it held, if anything).
template <class T>
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, std::optional<T>& out) {
  if (value.is_null()) return {};
  if (!out) out.emplace();
  return ReadJson(value, path, *out);
}

// The error naming the kind that was expected and the kind found.
utils::Error WrongKind(const boost::json::value& value, const JsonPath& path, std::string_view expected);

// An array replaces the list; each element is decoded into a fresh record (null gives an
// all-zero one). Null clears the list.
template <class T>
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, std::vector<T>& out) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  const boost::json::array* array = value.if_array();
  if (!array) return WrongKind(value, path, "an array");
  std::vector<T> items(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    if (utils::Result<void> item = ReadJson((*array)[i], path.Index(i), items[i]); !item) return item;
  }
  out = std::move(items);
  return {};
}

// One key of a record and how its value is read.
struct JsonField {
  std::string_view key;
  std::function<utils::Result<void>(const boost::json::value&, const JsonPath&)> read;
};

template <class T>
JsonField Field(std::string_view key, T& out) {
  return {key, [&out](const boost::json::value& value, const JsonPath& path) {
            return ReadJson(value, path, out);
          }};
}

// Decodes an object over the record described by `fields`. Each key of the object goes
// to the field with exactly that key, else to the first whose key equals it regardless of
// ASCII letter case; keys of neither kind are ignored. Null leaves the record as it was.
utils::Result<void> ReadJsonObject(const boost::json::value& value, const JsonPath& path,
                                   const std::vector<JsonField>& fields);

// Parses `body` and decodes its first value with `read`; on failure (the target may then
// be partly decoded), the error's text is the one shown after "参数错误:".
utils::Result<void> DecodeJsonWith(std::string_view body,
                                   const std::function<utils::Result<void>(const boost::json::value&)>& read);

template <class T>
utils::Result<void> DecodeJson(std::string_view body, T& record) {
  return DecodeJsonWith(
      body, [&record](const boost::json::value& value) { return ReadJson(value, JsonPath{}, record); });
}

}  // namespace handlers
