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
#include "utils/mail.hpp"

namespace handlers {

// The login request: the password in clear; absent means the empty password.
struct LoginModel {
  std::string password;
};

// The password-change request; empty when the body does not set "password".
struct PasswordChangeModel {
  std::optional<std::string> password;
};

// The saveNotify request: the whole notify block and the suppliers' addresses.
struct SaveNotifyAndSupplierModel {
  config::Notify notify;
  std::vector<models::SupplierAccount> supplier_account;
};

void ReadJson(const boost::json::value& value, const JsonPath& path, config::Database& out);
void ReadJson(const boost::json::value& value, const JsonPath& path, config::Email& out);
void ReadJson(const boost::json::value& value, const JsonPath& path, config::Notify& out);
void ReadJson(const boost::json::value& value, const JsonPath& path, models::SupplierAccount& out);
void ReadJson(const boost::json::value& value, const JsonPath& path, utils::TestEmailModel& out);
void ReadJson(const boost::json::value& value, const JsonPath& path, LoginModel& out);
void ReadJson(const boost::json::value& value, const JsonPath& path, PasswordChangeModel& out);
void ReadJson(const boost::json::value& value, const JsonPath& path, SaveNotifyAndSupplierModel& out);

// The configuration as getConfig shows it: blocks and keys in the file's order.
boost::json::object ToJson(const config::Config& record);
boost::json::object ToJson(const models::SupplierAccount& account);
boost::json::array ToJson(const std::vector<models::SupplierAccount>& accounts);
boost::json::object ToJson(const utils::TestEmailModel& model);

}  // namespace handlers
