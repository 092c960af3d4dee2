// Decoding the console's request bodies and encoding the records of its answers.
#include "handlers/bodies.hpp"

namespace handlers {
namespace json = boost::json;

utils::Result<void> ReadJson(const json::value& value, const JsonPath& path, models::SupplierAccount& out) {
  return ReadJsonObject(value, path,
                        {Field("id", out.id), Field("name", out.name), Field("account", out.account),
                         Field("notify_email", out.notify_email)});
}

utils::Result<void> ReadJson(const json::value& value, const JsonPath& path, LoginModel& out) {
  return ReadJsonObject(value, path, {Field("password", out.password)});
}

utils::Result<void> ReadJson(const json::value& value, const JsonPath& path, PasswordChangeModel& out) {
  return ReadJsonObject(value, path, {Field("password", out.password)});
}

utils::Result<void> ReadJson(const json::value& value, const JsonPath& path,
                             SaveNotifyAndSupplierModel& out) {
  return ReadJsonObject(value, path,
                        {Field("notify", out.notify), Field("supplierAccount", out.supplier_account)});
}

// Each block goes through the header's ToJson template and lands under its own name. Boost's
// emplace keeps the value already there when a key repeats, so two blocks must not share a name.
json::object ToJson(const config::Config& record) {
  json::object out;
  config::ForEachBlock(record, [&out](const auto& block) { out.emplace(config::BlockName(block), ToJson(block)); });
  return out;
}

json::object ToJson(const models::SupplierAccount& account) {
  return {{"id", account.id}, {"name", account.name}, {"account", account.account}, {"notify_email", account.notify_email}};
}

// The order of the accounts is kept, and no accounts give an empty array, not null.
json::array ToJson(const std::vector<models::SupplierAccount>& accounts) {
  json::array out;
  out.reserve(accounts.size());
  for (const auto& account : accounts) out.push_back(ToJson(account));
  return out;
}

}  // namespace handlers
