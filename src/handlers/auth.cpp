// Console authentication: the password hash, the token check with its per-address
// throttle, login with its lockout after five failures from one address (and after the
// ceiling over all of them), and the password change.
#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>

#include "cache/cache.hpp"
#include "handlers/access.hpp"
#include "handlers/bodies.hpp"
#include "handlers/handler_support.hpp"
#include "utils/text.hpp"

namespace handlers {
namespace {

// The login compares the password's hash, not a token: the built-in initial hash is
// the stored one until a password is set, and it must still let its owner in.
bool SameHash(std::string_view hash, std::string_view stored_hash) {
  return !stored_hash.empty() && hash.size() == stored_hash.size() &&
         CRYPTO_memcmp(hash.data(), stored_hash.data(), stored_hash.size()) == 0;
}

}  // namespace

responses::Result Access::Login(const std::string& body, const net::ip::address& client, const std::string& stored) {
  LoginModel model;
  const utils::Result<void> decoded = DecodeJson(body, model);
  std::string hash = decoded ? PasswordHash(model.password) : std::string();

  std::lock_guard lock(login_mutex_);
  const auto now = FailureTable::Clock::now();
  // The cache holds the count over all addresses; when the cache's clear (or a restart)
  // has emptied it, every count starts again. So do they for a new password (the
  // console's, or set-password's once the file is read again): guesses at the old one
  // tell nothing, and its owner must get in.
  if (!cache_.GetCache(kLoginNumKey).has_value() || stored != logins_hash_) {
    logins_.Clear();
    logins_hash_ = stored;
  }
  if (logins_.Locked(client, now)) return Failure("账号已锁定，无法登录");
  if (!decoded) return BadBody(decoded.error().text);
  if (SameHash(hash, stored)) {
    logins_.Succeeded(client);
    cache_.SaveCache(kLoginNumKey, logins_.WindowFailures());
    return {responses::kOk, "ok", boost::json::object{{"token", hash}}};
  }
  int64_t failures = logins_.Failed(client, now);
  cache_.SaveCache(kLoginNumKey, logins_.WindowFailures());
  return Failure("密码错误，连续错误5次将被锁定，您已错误次数:" + std::to_string(failures));
}

responses::Result Failure(std::string message) { return {responses::kFailure, std::move(message), nullptr}; }

responses::Result BadBody(std::string_view reader_text) {
  return Failure(std::string(kParamError) + std::string(reader_text));
}

responses::Result StoreFailure(std::string_view reason) {
  return Failure("配置文件保存失败:" + std::string(reason));
}

responses::Result NotLoggedIn() { return {responses::kUnauthorized, std::string(kNotLoggedIn), nullptr}; }

std::string TokenOf(const Request& request) {
  auto it = request.find("Token");
  return it == request.end() ? std::string() : std::string(it->value());
}

std::string Md5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  return utils::HexString({digest, length});
}

std::string PasswordHash(std::string_view password) {
  std::string salted(kPasswordSalt);
  salted.append(password);
  return Md5(salted);
}

bool TokenMatches(std::string_view token, std::string_view stored_hash) {
  // The built-in initial hash is in every copy of the program: it opens nothing.
  return stored_hash != config::kInitialPasswordHash && SameHash(token, stored_hash);
}

bool Access::CheckTokenFrom(std::string_view token, const net::ip::address& client, std::string_view stored) {
  auto now = FailureTable::Clock::now();
  std::lock_guard lock(throttle_mutex_);
  if (throttle_.Locked(client, now)) return false;
  if (TokenMatches(token, stored)) return true;
  // Only a token that could have matched is a guess; one of another length, or any
  // token while the stored hash opens nothing, tells nothing about the password.
  if (token.size() == stored.size() && !stored.empty() && stored != config::kInitialPasswordHash)
    throttle_.Failed(client, now);
  return false;
}

net::awaitable<Response> Login(const Request& request, const Parts& parts) {
  return LoginFrom(request, parts, net::ip::address());
}

net::awaitable<Response> LoginFrom(const Request& request, const Parts& parts, net::ip::address client) {
  // Memory only (the counts, one hash): on the I/O thread, never behind the file worker.
  responses::Result result =
      parts.access.Login(std::string(request.body()), client, parts.config.Current().admin.password);
  co_return responses::JsonAnswer(result);
}

net::awaitable<Response> SaveLoginPass(const Request& request, const Parts& parts) {
  return RunProtected(
      request, parts.stores.worker, [&store = parts.config](const std::string& body) -> responses::Result {
        PasswordChangeModel change;
        if (auto decoded = DecodeJson(body, change); !decoded) return BadBody(decoded.error().text);
        // A body that does not set the password would otherwise make the stored hash the new
        // password; it is refused like a short one.
        if (!change.password || change.password->size() < 6) return Failure("密码不能小于6位");
        std::string hash = PasswordHash(*change.password);
        auto changed =
            store.Change([&hash](config::Config& record) { record.admin.password = std::move(hash); });
        if (changed.store_error) return StoreFailure(*changed.store_error);
        return {};
      });
}

}  // namespace handlers
