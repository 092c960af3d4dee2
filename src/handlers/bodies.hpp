// The request bodies of the console API, how the JSON reader decodes each of them, and
// the JSON forms of the records that answers carry.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "handlers/json_reader.hpp"
#include "models/models.hpp"

namespace handlers {

// The login request: the password in clear; absent means the empty password.
struct LoginModel {
  std::string password;
};

// The password-change request; empty when the body does not set "password".
struct PasswordChangeModel {
  std::optional<std::string> password;
};

// The testEmail request and its answer's data: an SMTP account with exactly the keys of
// the configuration's email block, so the block's rows read and write it.
using TestEmailModel = config::Email;

// The saveNotify request: the whole notify block and the suppliers' addresses.
struct SaveNotifyAndSupplierModel {
  config::Notify notify;
  std::vector<models::SupplierAccount> supplier_account;
};

// A configuration block, read by its rows (config::Schema).
template <config::Block B>
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, B& out) {
  std::vector<JsonField> fields;
  config::ForEachField(out, [&fields](std::string_view key, auto& field) { fields.push_back(Field(key, field)); });
  return ReadJsonObject(value, path, fields);
}

utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path,
                             models::SupplierAccount& out);
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, LoginModel& out);
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, PasswordChangeModel& out);
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path,
                             SaveNotifyAndSupplierModel& out);

// A configuration block as an object of its keys, in the file's order.
template <config::Block B>
boost::json::object ToJson(const B& block) {
  boost::json::object out;
  config::ForEachField(block, [&out](std::string_view key, const auto& field) { out.emplace(key, field); });
  return out;
}

// The configuration as getConfig shows it: blocks and keys in the file's order.
boost::json::object ToJson(const config::Config& record);
boost::json::object ToJson(const models::SupplierAccount& account);
boost::json::array ToJson(const std::vector<models::SupplierAccount>& accounts);

}  // namespace handlers
