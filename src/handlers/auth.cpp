// Console authentication: the password hash, the token check, login with its lockout
// after five failures, and the password change.
#include <openssl/crypto.h>

#include <cstdint>
#include <mutex>

#include "cache/cache.hpp"
#include "handlers/bodies.hpp"
#include "handlers/handler_support.hpp"
#include "utils/mail.hpp"

namespace handlers {
namespace {

constexpr int64_t kLoginAttempts = 5;

// Reading the failure count, deciding and storing the new count are one step, so logins
// arriving together never all act on the same count.
std::mutex login_mutex;

responses::Result LoginOnPool(const std::string& body) {
  LoginModel model;
  std::optional<std::string> body_error = DecodeJson(body, model);
  std::string hash = body_error ? std::string() : PasswordHash(model.password);

  std::lock_guard lock(login_mutex);
  int64_t failures = cache::GetCacheAs<int64_t>(cache::kLoginNumKey).value_or(0);
  if (failures >= kLoginAttempts) return Failure("账号已锁定，无法登录");
  if (body_error) return BadBody(*body_error);
  if (TokenMatches(hash, config::Current().admin.password)) {
    cache::DelCache(cache::kLoginNumKey);
    return {responses::kOk, "ok", boost::json::object{{"token", hash}}};
  }
  failures = std::max<int64_t>(failures, 0) + 1;
  cache::SaveCache(cache::kLoginNumKey, failures);
  return Failure("密码错误，连续错误5次将被锁定，您已错误次数:" + std::to_string(failures));
}

}  // namespace

responses::Result Failure(std::string message) { return {responses::kFailure, std::move(message), nullptr}; }

responses::Result BadBody(std::string_view reader_text) {
  return Failure(std::string(kParamError) + std::string(reader_text));
}

responses::Result NotLoggedIn() { return {responses::kUnauthorized, std::string(kNotLoggedIn), nullptr}; }

std::string TokenOf(const Request& request) {
  auto it = request.find("Token");
  return it == request.end() ? std::string() : std::string(it->value());
}

std::string PasswordHash(std::string_view password) {
  std::string salted(kPasswordSalt);
  salted.append(password);
  return utils::Md5(salted);
}

bool TokenMatches(std::string_view token, std::string_view stored_hash) {
  return !stored_hash.empty() && token.size() == stored_hash.size() &&
         CRYPTO_memcmp(token.data(), stored_hash.data(), stored_hash.size()) == 0;
}

bool CheckToken(const Request& request) { return TokenMatches(TokenOf(request), config::Current().admin.password); }

net::awaitable<Response> Login(const Request& request) {
  auto task = [body = request.body()] { return LoginOnPool(body); };  // named: see RunProtected
  responses::Result result = co_await utils::RunBlocking(std::move(task));
  co_return responses::JsonAnswer(result);
}

net::awaitable<Response> SaveLoginPass(const Request& request) {
  return RunProtected(request, [](const std::string& body) -> responses::Result {
    PasswordChangeModel change;
    if (auto error = DecodeJson(body, change)) return BadBody(*error);
    // A body that does not set the password would otherwise make the stored hash the new
    // password; it is refused like a short one.
    if (!change.password || change.password->size() < 6) return Failure("密码不能小于6位");
    std::string hash = PasswordHash(*change.password);
    auto lock = config::LockStores();
    config::Config copy = config::Current();
    copy.admin.password = std::move(hash);
    config::UpdateConfig(copy);
    return {};
  });
}

}  // namespace handlers
