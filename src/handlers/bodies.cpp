// Decoding the console's request bodies and encoding the records of its answers.
#include "handlers/bodies.hpp"

namespace handlers {
namespace json = boost::json;

void ReadJson(const json::value& value, const JsonPath& path, config::Database& out) {
  ReadJsonObject(value, path,
                 {Field("servername", out.servername), Field("username", out.username),
                  Field("password", out.password), Field("dbname", out.dbname), Field("maxopen", out.maxopen),
                  Field("maxidle", out.maxidle)});
}

void ReadJson(const json::value& value, const JsonPath& path, config::Email& out) {
  ReadJsonObject(value, path,
                 {Field("host", out.host), Field("port", out.port), Field("username", out.username),
                  Field("password", out.password), Field("from", out.from)});
}

void ReadJson(const json::value& value, const JsonPath& path, config::Notify& out) {
  ReadJsonObject(value, path,
                 {Field("sysOpen", out.sys_open), Field("zhanzhangOpen", out.zhanzhang_open),
                  Field("zhanzhangEmail", out.zhanzhang_email), Field("supplierOpen", out.supplier_open),
                  Field("sleep", out.sleep), Field("zhanzhangNotifyType", out.zhanzhang_notify_type)});
}

void ReadJson(const json::value& value, const JsonPath& path, models::SupplierAccount& out) {
  ReadJsonObject(value, path,
                 {Field("id", out.id), Field("name", out.name), Field("account", out.account),
                  Field("notify_email", out.notify_email)});
}

void ReadJson(const json::value& value, const JsonPath& path, utils::TestEmailModel& out) {
  ReadJsonObject(value, path,
                 {Field("host", out.host), Field("port", out.port), Field("username", out.username),
                  Field("password", out.password), Field("from", out.from)});
}

void ReadJson(const json::value& value, const JsonPath& path, LoginModel& out) {
  ReadJsonObject(value, path, {Field("password", out.password)});
}

void ReadJson(const json::value& value, const JsonPath& path, PasswordChangeModel& out) {
  ReadJsonObject(value, path, {Field("password", out.password)});
}

void ReadJson(const json::value& value, const JsonPath& path, SaveNotifyAndSupplierModel& out) {
  ReadJsonObject(value, path, {Field("notify", out.notify), Field("supplierAccount", out.supplier_account)});
}

json::object ToJson(const config::Config& c) {
  return {
      {"server", {{"port", c.server.port}}},
      {"database",
       {{"servername", c.database.servername},
        {"username", c.database.username},
        {"password", c.database.password},
        {"dbname", c.database.dbname},
        {"maxopen", c.database.maxopen},
        {"maxidle", c.database.maxidle}}},
      {"email",
       {{"host", c.email.host},
        {"port", c.email.port},
        {"username", c.email.username},
        {"password", c.email.password},
        {"from", c.email.from}}},
      {"notify",
       {{"sysOpen", c.notify.sys_open},
        {"zhanzhangOpen", c.notify.zhanzhang_open},
        {"zhanzhangEmail", c.notify.zhanzhang_email},
        {"supplierOpen", c.notify.supplier_open},
        {"sleep", c.notify.sleep},
        {"zhanzhangNotifyType", c.notify.zhanzhang_notify_type}}},
      {"admin", {{"password", c.admin.password}}},
  };
}

json::object ToJson(const models::SupplierAccount& account) {
  return {{"id", account.id}, {"name", account.name}, {"account", account.account}, {"notify_email", account.notify_email}};
}

json::array ToJson(const std::vector<models::SupplierAccount>& accounts) {
  json::array out;
  out.reserve(accounts.size());
  for (const auto& account : accounts) out.push_back(ToJson(account));
  return out;
}

json::object ToJson(const utils::TestEmailModel& model) {
  return {{"host", model.host},
          {"port", model.port},
          {"username", model.username},
          {"password", model.password},
          {"from", model.from}};
}

}  // namespace handlers
