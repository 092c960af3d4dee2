// The notification bodies: the single-order body, the list body and the rendering of an
// order's buy parameters. Pure: the goods come from the records the pass loaded; the
// only output is the console line of a parameter text that does not decode.
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "models/models.hpp"
#include "services/services.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace services {
namespace {

constexpr std::string_view kUnknownMode = "未知的站长通知类型，请检查";

constexpr std::string_view kSingleHead = "您有一个新订单<br>";
constexpr std::string_view kOrderIdLabel = "订单ID：";
constexpr std::string_view kGoodsLabel = "商品：";
constexpr std::string_view kCustomerIdLabel = "客户ID：";
constexpr std::string_view kAmountLabel = "订单金额：";
constexpr std::string_view kDockingStatusLabel = "订单对接状态：";
constexpr std::string_view kDockingOrderLabel = "对接订单号：";
constexpr std::string_view kDockingErrorLabel = "对接失败原因：";
constexpr std::string_view kSupplierOwnType = "商品类型：供货商自营<br>";
constexpr std::string_view kOwnerOwnType = "商品类型：站长自营<br>";
constexpr std::string_view kOwnType = "商品类型：自营<br>";
constexpr std::string_view kBuyNumberLabel = "购买数量：";
constexpr std::string_view kBuyParamsLabel = "下单参数：";
constexpr std::string_view kBr = "<br>";

constexpr std::string_view kListHeadPrefix = "您有";
constexpr std::string_view kListHeadSuffix = "个新订单，具体如下：<br><br>";
constexpr std::string_view kListColumns = "订单ID---商品--金额--购买数量--下单参数--对接状态--备注<br><br>";
constexpr std::string_view kSep = "--";
constexpr std::string_view kSourceOrder = "货源订单";
constexpr std::string_view kNoneOwn = "无--自营";
constexpr std::string_view kLineEnd = "<br><br>";

constexpr std::string_view kDockingOk = "<span style='color:#67c23a'>对接成功</span>";
constexpr std::string_view kDockingFailed = "<span style='color:#f56c6c'>对接失败</span>";

// Name limits: bytes allowed whole, characters kept when cut.
struct NameLimits {
  size_t max_bytes;
  size_t keep_chars;
};
constexpr NameLimits kWideName{17, 14};
constexpr NameLimits kNarrowName{7, 5};

// Deeply nested values inside ignored keys are accepted up to this depth.
constexpr size_t kMaxJsonDepth = 10000;

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Fixed point with two decimals, rounded from the exact value of the 32-bit float, ties
// to even (as printf does). A float times 100 is exact in a double, so for amounts of
// ordinary size one rounding of that product gives the digits; others take the general
// path.
void AppendAmount(std::string& out, float amount) {
  const double hundredths = static_cast<double>(amount) * 100.0;
  if (std::isfinite(hundredths) && std::fabs(hundredths) < 1e15) {
    const double rounded = std::nearbyint(hundredths);
    uint64_t units = static_cast<uint64_t>(std::fabs(rounded));
    char buf[32];
    char* end = buf + sizeof buf;
    char* p = end;
    for (int digit = 0; digit < 2; ++digit) {
      *--p = static_cast<char>('0' + units % 10);
      units /= 10;
    }
    *--p = '.';
    do {
      *--p = static_cast<char>('0' + units % 10);
      units /= 10;
    } while (units != 0);
    if (std::signbit(amount)) *--p = '-';
    out.append(p, end);
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed, 2);
  out.append(buf, res.ptr);
}

// Appends `text` with the HTML-special characters written as character references
// (when `escape`) and each byte that is not UTF-8 replaced by U+FFFD, so that a body
// is always valid UTF-8.
void AppendHtmlText(std::string& out, std::string_view text, bool escape = true) {
  utils::AppendEscapedText(out, text, [escape](utils::Utf8Char ch, std::string_view, utils::EscapeBuffer&) {
    if (!ch.Valid()) return utils::kReplacementChar;
    return escape ? utils::HtmlEntity(ch.code_point) : std::string_view();
  });
}

// The length test counts bytes, the cut counts characters: a name just over the byte
// limit may keep every character and still get "...".
void AppendShortName(std::string& out, std::string_view name, NameLimits limits) {
  if (name.size() <= limits.max_bytes) {
    AppendHtmlText(out, name);
    return;
  }
  size_t i = 0;
  for (size_t chars = 0; chars < limits.keep_chars && i < name.size(); ++chars) {
    size_t length = utils::DecodeUtf8(name.substr(i)).length;
    i += length == 0 ? 1 : length;
  }
  AppendHtmlText(out, name.substr(0, i));
  out.append("...");
}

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

void AppendDockingSpan(std::string& out, const models::Order& order) {
  out.append(order.callback_order_id.empty() ? kDockingFailed : kDockingOk);
}

void AppendListLine(std::string& out, const models::Order& order, const models::Goods& goods, int64_t mode,
                    NameLimits limits) {
  AppendInt(out, order.id);
  out.append(kSep);
  AppendShortName(out, goods.name, limits);
  out.append(kSep);
  AppendAmount(out, order.amount);
  out.append(kSep);
  AppendInt(out, order.buy_number);
  out.append(kSep);
  AppendBuyParams(out, order.buy_params, true);
  out.append(kSep);
  if (order.is_docking_site == 1) {
    AppendDockingSpan(out, order);
    out.append(kSep);
    if (!order.callback_order_id.empty()) {
      out.append(kSourceOrder);
      AppendHtmlText(out, order.callback_order_id);
    } else {
      AppendHtmlText(out, order.callback_error_msg);
    }
  } else if (mode == 1) {
    out.append(goods.type_id != 0 ? kSupplierOwnType : kOwnerOwnType);
  } else {
    out.append(kNoneOwn);
  }
  out.append(kLineEnd);
}

void AppendListHead(std::string& out, int64_t count) {
  out.append(kListHeadPrefix);
  AppendInt(out, count);
  out.append(kListHeadSuffix);
  out.append(kListColumns);
}

}  // namespace

bool IsKnownMode(int64_t mode) { return mode >= 1 && mode <= 3; }

bool IsSupplierOwn(const models::Goods& goods) { return goods.is_docking_site == 2 && goods.type_id > 0; }

std::string ParseBuyParams(std::string_view buy_params) {
  std::string text;
  AppendBuyParams(text, buy_params, false);
  return text;
}

std::optional<std::string> BuyParamsPairs(std::string_view buy_params) {
  std::string text;
  if (!DecodeBuyParams(text, buy_params, false).empty()) return std::nullopt;
  return text;
}

std::string GenerateBody(int64_t mode, const models::Order& order, const models::Records& records) {
  if (!IsKnownMode(mode)) return std::string(kUnknownMode);
  const models::Goods& goods = records.GoodsOf(order.goods_id);
  if (mode == 1 && IsSupplierOwn(goods)) return {};

  std::string out;
  out.reserve(512);
  out.append(kSingleHead);
  out.append(kOrderIdLabel);
  AppendInt(out, order.id);
  out.append(kBr);
  out.append(kGoodsLabel);
  AppendShortName(out, goods.name, kWideName);
  out.append(kBr);
  out.append(kCustomerIdLabel);
  AppendInt(out, order.customer_id);
  out.append(kBr);
  out.append(kAmountLabel);
  AppendAmount(out, order.amount);
  out.append(kBr);
  if (order.is_docking_site == 1) {
    out.append(kDockingStatusLabel);
    AppendDockingSpan(out, order);
    out.append(kBr);
    if (!order.callback_order_id.empty()) {
      out.append(kDockingOrderLabel);
      AppendHtmlText(out, order.callback_order_id);
    } else {
      out.append(kDockingErrorLabel);
      AppendHtmlText(out, order.callback_error_msg);
    }
    out.append(kBr);
  } else if (mode == 1) {
    out.append(goods.type_id != 0 ? kSupplierOwnType : kOwnerOwnType);
  } else {
    out.append(kOwnType);
  }
  out.append(kBuyNumberLabel);
  AppendInt(out, order.buy_number);
  out.append(kBr);
  out.append(kBuyParamsLabel);
  AppendBuyParams(out, order.buy_params, true);
  return out;
}

std::string GenerateBodyList(const std::vector<models::Order>& orders, int64_t mode,
                             const models::Records& records) {
  if (!IsKnownMode(mode)) return std::string(kUnknownMode);

  if (mode != 1) {
    std::string out;
    out.reserve(160 + orders.size() * 256);
    AppendListHead(out, static_cast<int64_t>(orders.size()));
    for (const auto& order : orders) {
      AppendListLine(out, order, records.GoodsOf(order.goods_id), mode, kWideName);
    }
    return out;
  }

  // Mode 1 leaves out suppliers' own goods, so the count is known only afterwards.
  std::string lines;
  lines.reserve(orders.size() * 224);
  int64_t shown = 0;
  for (const auto& order : orders) {
    const models::Goods& goods = records.GoodsOf(order.goods_id);
    if (IsSupplierOwn(goods)) continue;
    AppendListLine(lines, order, goods, mode, kNarrowName);
    ++shown;
  }
  if (shown == 0) return {};
  std::string out;
  out.reserve(160 + lines.size());
  AppendListHead(out, shown);
  out.append(lines);
  return out;
}

}  // namespace services
