// The console's JSON API handlers. Each turns a request into an answer (the Result
// envelope, HTTP 200); blocking work (database, file, mail) is awaited, never run on
// the I/O thread directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/net.hpp"

namespace handlers {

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

// Whether the request's "Token" header (any letter case, first value) equals the stored
// password hash. Reads the in-memory configuration, which a store may hold for the length
// of a file write: handlers call it from the blocking pool.
bool CheckToken(const Request& request);

// The check that protected routes run on the request's header, before its body is read:
// TokenMatches against the stored hash, unless `client` (routes::ClientAddress) has had
// 20 tokens of the right length refused within a minute, which blocks every token from
// it for 15 minutes without a comparison. Reads the configuration: blocking pool only.
bool CheckTokenFrom(std::string_view token, const net::ip::address& client);

// CheckTokenFrom for the request's "Token" header, run on the blocking pool: nullopt when
// it authorises, else the 401 answer that the handler itself would give.
net::awaitable<std::optional<Response>> Authorise(const Request& request, net::ip::address client);

// The console's API, one handler a route:
// checks the password and answers the token: five failures from `client`
// (routes::ClientAddress) lock it for that address, 50 from all addresses within an hour
// for everyone for 15 minutes; a success, or a new stored password, starts the count
// again;
net::awaitable<Response> LoginFrom(const Request& request, net::ip::address client);
// LoginFrom for callers that know no client address: they share one count.
net::awaitable<Response> Login(const Request& request);
// stores a new console password;
net::awaitable<Response> SaveLoginPass(const Request& request);
// stores the database block and re-opens the pool from it;
net::awaitable<Response> SaveDatabase(const Request& request);
// stores the SMTP account, which the next send uses, and makes pending mails due;
net::awaitable<Response> SaveEmailKey(const Request& request);
// sends a test mail with the account given in the request, to its own sender address;
net::awaitable<Response> TestEmail(const Request& request);
// stores the notify block and the suppliers' addresses;
net::awaitable<Response> SaveNotifyAndSupplier(const Request& request);
// answers the whole running configuration;
net::awaitable<Response> GetConfig(const Request& request);
// answers the supplier accounts with their notification addresses.
net::awaitable<Response> GetSupplierAccount(const Request& request);

// The notification log (the journal's outbox): a page of entries, one mail's body, and
// a sent or failed mail queued again.
net::awaitable<Response> NotifyLog(const Request& request);
net::awaitable<Response> NotifyBody(const Request& request);
net::awaitable<Response> NotifyResend(const Request& request);

}  // namespace handlers
