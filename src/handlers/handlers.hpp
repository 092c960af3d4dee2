// The console's JSON API handlers. Each turns a request into an answer (the Result
// envelope, HTTP 200) with the parts it is handed; blocking work (database, file, mail)
// is awaited, never run on the I/O thread directly.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "services/stores.hpp"
#include "utils/net.hpp"

namespace config {
class Store;
}
namespace services {
class OrderLoop;
class Outbox;
}
namespace metrics {
class Metrics;
}

namespace handlers {

class Access;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Put in front of a password before hashing it.
inline constexpr std::string_view kPasswordSalt = "qa7nrk291_";

// The cache key of the count of failed logins from all addresses in the ceiling's
// window. The counts per address live beside it and are emptied with it.
inline constexpr const char* kLoginNumKey = "login_num";

// Md5: the MD5 digest of the bytes of `text` as 32 lowercase hexadecimal digits.
std::string Md5(std::string_view text);

// The stored form of a console password: Md5 of the salt followed by the password.
std::string PasswordHash(std::string_view password);

// Whether `token` authorises: the stored hash is neither empty nor the built-in initial
// one, and `token` has its length and bytes (compared in constant time).
bool TokenMatches(std::string_view token, std::string_view stored_hash);

// What the console's handlers may use, handed to each: the configuration store, who
// may use the console (login counts, token throttle), the polling loop to wake, the
// service's counters, and its stores (the file worker, the journal, the cache and the
// shop database's pool).
struct Parts {
  config::Store& config;
  Access& access;
  services::OrderLoop& loop;
  metrics::Metrics& metrics;
  services::Stores stores;
  // Woken when a mail is queued again or the SMTP account changes; none in tests that
  // send nothing.
  services::Outbox* outbox = nullptr;
};

// The console's API, one handler a route. The protected ones run only after the route's
// guard has found the request's token good (Access::CheckTokenFrom), and do not check it
// again:
// checks the password and answers the token: five failures from `client`
// (routes::ClientAddress) lock it for that address, 50 from all addresses within an hour
// for everyone for 15 minutes; a success, or a new stored password, starts the count
// again;
net::awaitable<Response> LoginFrom(const Request& request, const Parts& parts, net::ip::address client);
// LoginFrom for callers that know no client address: they share one count.
net::awaitable<Response> Login(const Request& request, const Parts& parts);
// stores a new console password;
net::awaitable<Response> SaveLoginPass(const Request& request, const Parts& parts);
// stores the database block and re-opens the pool from it;
net::awaitable<Response> SaveDatabase(const Request& request, const Parts& parts);
// stores the SMTP account, which the next send uses, and makes pending mails due;
net::awaitable<Response> SaveEmailKey(const Request& request, const Parts& parts);
// sends a test mail with the account given in the request, to its own sender address;
net::awaitable<Response> TestEmail(const Request& request, const Parts& parts);
// stores the notify block and the suppliers' addresses;
net::awaitable<Response> SaveNotifyAndSupplier(const Request& request, const Parts& parts);
// answers the whole running configuration;
net::awaitable<Response> GetConfig(const Request& request, const Parts& parts);
// answers the supplier accounts with their notification addresses.
net::awaitable<Response> GetSupplierAccount(const Request& request, const Parts& parts);

// The notification log (the journal's outbox): a page of entries, one mail's body, and
// a sent or failed mail queued again.
net::awaitable<Response> NotifyLog(const Request& request, const Parts& parts);
net::awaitable<Response> NotifyBody(const Request& request, const Parts& parts);
net::awaitable<Response> NotifyResend(const Request& request, const Parts& parts);

}  // namespace handlers
