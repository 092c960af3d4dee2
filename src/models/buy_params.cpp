// The buy parameters' decoder: a streaming JSON parser that writes the pairs as it
// reads, within a depth bound, so that no shop text can make it allocate without end.
#include "models/buy_params.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <string>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace models {
namespace {

// Deeply nested values inside ignored keys are accepted up to this depth.
constexpr size_t kMaxJsonDepth = 10000;

}  // namespace

// Each byte that is not UTF-8 becomes U+FFFD, so that a body is always valid UTF-8.
void AppendHtmlText(std::string& out, std::string_view text, bool escape) {
  utils::AppendEscapedText(out, text, [escape](utils::Utf8Char ch, std::string_view, utils::EscapeBuffer&) {
    if (!ch.Valid()) return utils::kReplacementChar;
    return escape ? utils::HtmlEntity(ch.code_point) : std::string_view();
  });
}

namespace {

// Streaming decoder of the buy parameters: an array of objects whose text fields "key",
// "name" and "value" are matched regardless of letter case; other keys and their values
// are skipped whole. Each element's "name:value" pair is written to the output as soon
// as the element ends. A value of the wrong kind is remembered and reported only once
// the whole text has proven to be well-formed JSON, so syntax errors take precedence.
class BuyParamsHandler {
 public:
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  void Start(std::string* out, bool escape) {
    out_ = out;
    escape_ = escape;
    first_ = true;
    level_ = Level::kTop;
    field_ = Field::kNone;
    skip_depth_ = 0;
    key_.clear();
    type_error_.reset();
  }

  const std::optional<std::string>& type_error() const { return type_error_; }

  // Gives back memory that an unusually long text made the buffers grow to.
  void Trim() {
    constexpr size_t kKeep = 64 * 1024;
    for (std::string* s : {&key_, &name_, &value_}) {
      if (s->capacity() > kKeep) std::string().swap(*s);
    }
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    if (Skipping()) return Enter();
    if (level_ == Level::kTop) {
      level_ = Level::kArray;
      return true;
    }
    return Mismatch("array");
  }
  bool on_array_end(size_t, error_code&) {
    if (Skipping()) return Leave();
    level_ = Level::kTop;
    return true;
  }

  bool on_object_begin(error_code&) {
    if (Skipping()) return Enter();
    if (level_ == Level::kArray) {
      name_.clear();
      value_.clear();
      level_ = Level::kObject;
      field_ = Field::kNone;
      return true;
    }
    return Mismatch("object");
  }
  bool on_object_end(size_t, error_code&) {
    if (Skipping()) return Leave();
    level_ = Level::kArray;
    EmitPair();
    return true;
  }

  bool on_key_part(string_view s, size_t, error_code&) {
    if (!Skipping()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, size_t, error_code&) {
    if (Skipping()) return true;
    key_.append(s.data(), s.size());
    field_ = MatchField(key_);
    key_.clear();
    fresh_value_ = true;
    return true;
  }

  bool on_string_part(string_view s, size_t, error_code&) {
    if (!Skipping() && level_ == Level::kObject) AppendToField(s);
    return true;
  }
  bool on_string(string_view s, size_t, error_code&) {
    if (Skipping()) return true;
    if (level_ != Level::kObject) return Mismatch("string");
    AppendToField(s);
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code&) { return Scalar("number"); }
  bool on_uint64(uint64_t, string_view, error_code&) { return Scalar("number"); }
  bool on_double(double, string_view, error_code&) { return Scalar("number"); }
  bool on_bool(bool, error_code&) { return Scalar("boolean"); }

  bool on_null(error_code&) {
    if (Skipping()) return true;
    // null leaves a field as it was; a null element stands for an empty parameter.
    if (level_ == Level::kArray) {
      name_.clear();
      value_.clear();
      EmitPair();
    }
    return true;
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class Level { kTop, kArray, kObject };
  enum class Field { kNone, kKey, kName, kValue, kOther };

  static Field MatchField(std::string_view key) {
    if (boost::beast::iequals(key, "key")) return Field::kKey;
    if (boost::beast::iequals(key, "name")) return Field::kName;
    if (boost::beast::iequals(key, "value")) return Field::kValue;
    return Field::kOther;
  }

  // A later duplicate of a key replaces the earlier text; parts of one string add up.
  void AppendToField(string_view s) {
    if (field_ != Field::kName && field_ != Field::kValue) return;
    std::string& target = field_ == Field::kName ? name_ : value_;
    if (fresh_value_) target.clear();
    fresh_value_ = false;
    target.append(s.data(), s.size());
  }

  void EmitPair() {
    if (type_error_) return;
    if (!first_) out_->push_back(',');
    first_ = false;
    AppendHtmlText(*out_, name_, escape_);
    out_->push_back(':');
    AppendHtmlText(*out_, value_, escape_);
  }

  // Inside a skipped value, or anywhere once a mismatch was found.
  bool Skipping() const { return skip_depth_ > 0 || type_error_.has_value(); }
  bool Enter() {
    if (!type_error_) ++skip_depth_;
    return true;
  }
  bool Leave() {
    if (!type_error_) --skip_depth_;
    return true;
  }

  // A value where none of its kind fits: an unknown key's container is skipped whole,
  // anything else is a mismatch.
  bool Mismatch(const char* kind) {
    if (level_ == Level::kObject && field_ == Field::kOther) {
      skip_depth_ = 1;
      return true;
    }
    type_error_ = Describe(kind);
    return true;
  }

  bool Scalar(const char* kind) {
    if (Skipping()) return true;
    if (level_ == Level::kObject && field_ == Field::kOther) return true;
    type_error_ = Describe(kind);
    return true;
  }

  std::string Describe(const char* kind) const {
    switch (level_) {
      case Level::kTop:
        return std::string("cannot decode ") + kind + " as a list of buy parameters";
      case Level::kArray:
        return std::string("cannot decode ") + kind + " as a buy parameter object";
      case Level::kObject:
        break;
    }
    const char* field = field_ == Field::kKey ? "key" : field_ == Field::kName ? "name" : "value";
    return std::string("cannot decode ") + kind + " as the text field \"" + field + "\"";
  }

  std::string* out_ = nullptr;
  bool escape_ = true;
  bool first_ = true;
  bool fresh_value_ = false;
  Level level_ = Level::kTop;
  Field field_ = Field::kNone;
  size_t skip_depth_ = 0;
  std::string key_;
  std::string name_;
  std::string value_;
  std::optional<std::string> type_error_;
};

using BuyParamsParser = boost::json::basic_parser<BuyParamsHandler>;

// One parser per thread, reused so that its buffers are allocated once.
BuyParamsParser& ThreadParser() {
  thread_local BuyParamsParser parser([] {
    boost::json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    // Bytes that are not UTF-8 inside strings become U+FFFD instead of failing the
    // whole text; the check happens once, while the text is copied out.
    options.allow_invalid_utf8 = true;
    return options;
  }());
  return parser;
}

}  // namespace

// Appends the "name:value" pairs of `buy_params` (escaped for HTML when `escape`) and
// answers "", or answers why it does not decode.
std::string DecodeBuyParams(std::string& out, std::string_view buy_params, bool escape) {
  BuyParamsParser& parser = ThreadParser();
  parser.reset();
  parser.handler().Start(&out, escape);
  boost::json::error_code ec;
  size_t used = parser.write_some(false, buy_params.data(), buy_params.size(), ec);
  std::string description;
  if (ec) {
    description = ec.message() + " at byte " + std::to_string(used);
  } else if (used < buy_params.size()) {
    description = "extra data after the JSON value at byte " + std::to_string(used);
  } else if (parser.handler().type_error()) {
    description = *parser.handler().type_error();
  }
  parser.handler().Trim();
  return description;
}

// Appends the parameters text of `buy_params`, or the failure text (also printed) when
// it does not decode; escaped for HTML when `escape`.
void AppendBuyParams(std::string& out, std::string_view buy_params, bool escape) {
  const size_t start = out.size();
  const std::string description = DecodeBuyParams(out, buy_params, escape);
  if (description.empty()) return;
  out.resize(start);
  std::string failure = "JSON解析失败: " + description + "\r\n";
  utils::Print(failure);
  AppendHtmlText(out, failure, escape);
}

std::string BuyParamsText(std::string_view buy_params) {
  std::string text;
  AppendBuyParams(text, buy_params, false);
  return text;
}

}  // namespace models
