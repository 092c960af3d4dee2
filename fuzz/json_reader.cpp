// The console's JSON request reader: any body decodes into each request record or
// gives an error text, and a record it decoded survives the answers' JSON form.
#include <boost/json.hpp>

#include "fuzz_support.hpp"
#include "handlers/bodies.hpp"

namespace {

namespace json = boost::json;

bool operator==(const handlers::SaveNotifyAndSupplierModel& a, const handlers::SaveNotifyAndSupplierModel& b) {
  return a.notify == b.notify && a.supplier_account == b.supplier_account;
}

// Decodes `body` into a fresh T; the record when it decoded.
template <class T>
std::optional<T> Decode(std::string_view body) {
  T record{};
  if (utils::Result<void> decoded = handlers::DecodeJson(body, record); !decoded) {
    FUZZ_CHECK(!decoded.error().text.empty(), body);
    return std::nullopt;
  }
  return record;
}

// The record written as the answers write it, then read again, is the same record.
template <class T>
void CheckRoundTrip(const T& record, const json::value& written, std::string_view body) {
  std::string text = json::serialize(written);
  std::optional<T> again = Decode<T>(text);
  FUZZ_CHECK(again.has_value(), std::string(body) + "\n" + text);
  FUZZ_CHECK(*again == record, std::string(body) + "\n" + text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::Text(data, size);

  // The first value alone: whatever follows it is ignored, so parsing never looks past it.
  if (utils::Result<json::value> first = handlers::ParseFirstJsonValue(body); !first)
    FUZZ_CHECK(!first.error().text.empty(), body);

  (void)Decode<handlers::LoginModel>(body);
  (void)Decode<handlers::PasswordChangeModel>(body);
  if (auto test_mail = Decode<handlers::TestEmailModel>(body)) CheckRoundTrip(*test_mail, handlers::ToJson(*test_mail), body);

  config::Config blocks;
  if (auto database = Decode<config::Database>(body)) {
    blocks.database = *database;
    CheckRoundTrip(*database, handlers::ToJson(blocks).at("database"), body);
  }
  if (auto email = Decode<config::Email>(body)) {
    blocks.email = *email;
    CheckRoundTrip(*email, handlers::ToJson(blocks).at("email"), body);
  }
  if (auto save = Decode<handlers::SaveNotifyAndSupplierModel>(body)) {
    blocks.notify = save->notify;
    json::object written{{"notify", handlers::ToJson(blocks).at("notify")},
                         {"supplierAccount", handlers::ToJson(save->supplier_account)}};
    CheckRoundTrip(*save, written, body);
  }
  return 0;
}
