// The console's JSON API handlers. Each turns a request into an answer (the Result
// envelope, HTTP 200); blocking work (database, file, mail) is awaited, never run on
// the I/O thread directly.
#pragma once

#include "utils/net.hpp"

namespace handlers {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Whether the request's "Token" header equals the stored password hash.
bool CheckToken(const Request& request);

net::awaitable<Response> Login(const Request& request);
net::awaitable<Response> SaveLoginPass(const Request& request);
net::awaitable<Response> SaveDatabase(const Request& request);
net::awaitable<Response> SaveEmailKey(const Request& request);
net::awaitable<Response> TestEmail(const Request& request);
net::awaitable<Response> SaveNotifyAndSupplier(const Request& request);
net::awaitable<Response> GetConfig(const Request& request);
net::awaitable<Response> GetSupplierAccount(const Request& request);

}  // namespace handlers
