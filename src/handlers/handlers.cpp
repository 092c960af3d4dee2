// Placeholder until the console API lands.
#include "handlers/handlers.hpp"

#include "responses/result.hpp"

namespace handlers {
namespace {
// Answers the console's routes with one fixed reply, code 500, "not ready" and null data: the
// route functions return this coroutine's awaitable unchanged, and neither the request nor any
// setting is read.
net::awaitable<Response> NotReady() { co_return responses::JsonAnswer({500, "not ready", nullptr}); }
}  // namespace
// Refuses whatever the request carries, so a caller that relies on it admits nobody.
bool CheckToken(const Request&) { return false; }
net::awaitable<Response> Login(const Request&) { return NotReady(); }
net::awaitable<Response> SaveLoginPass(const Request&) { return NotReady(); }
net::awaitable<Response> SaveDatabase(const Request&) { return NotReady(); }
net::awaitable<Response> SaveEmailKey(const Request&) { return NotReady(); }
net::awaitable<Response> TestEmail(const Request&) { return NotReady(); }
net::awaitable<Response> SaveNotifyAndSupplier(const Request&) { return NotReady(); }
net::awaitable<Response> GetConfig(const Request&) { return NotReady(); }
net::awaitable<Response> GetSupplierAccount(const Request&) { return NotReady(); }
}  // namespace handlers
