// The monitoring endpoints: GET /healthz and GET /metrics. Open without the token only to
// clients on this host (the connection's own address, never a forwarded one); others
// need the Token header like the console API.
#pragma once

#include <chrono>

#include "handlers/handlers.hpp"
#include "utils/error.hpp"

namespace handlers {

// Whether a connection from `peer` may read the monitoring endpoints without a token:
// loopback addresses, IPv4 ones also in their IPv6-mapped form.
bool OpenWithoutToken(const net::ip::address& peer);

// 200 "ok" when the polling loop is on time (or notifications are off) and the database
// answers a ping; otherwise 503 with the first reason.
net::awaitable<Response> Healthz(const Request& request, net::ip::address peer);

// The counters in the Prometheus text format.
net::awaitable<Response> Metrics(const Request& request, net::ip::address peer);

// A ping of the shop database on the database pool, given up after `limit` (the ping
// itself may go on until the client's timeouts end it).
net::awaitable<utils::MaybeError> PingWithin(std::chrono::milliseconds limit);

}  // namespace handlers
