// Who may use the console: the failed logins counted per address and over all of them,
// and the failed token checks per address. One per running service, shared by its
// requests; safe from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <string>
#include <string_view>

#include "cache/cache.hpp"
#include "handlers/failure_table.hpp"
#include "responses/result.hpp"
#include "utils/net.hpp"

namespace handlers {

class Access {
 public:
  // The count over all addresses lives in `cache` (under "login_num"): the cache's
  // clear starts every count again.
  explicit Access(cache::Cache& cache) : cache_(cache) {}
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  // Whether `token` authorises against `stored_hash` (TokenMatches), unless `client`
  // (routes::ClientAddress) has had 20 tokens of the right length refused within a
  // minute, which blocks every token from it for 15 minutes without a comparison.
  // Never waits: the route guard runs it on the I/O thread.
  bool CheckTokenFrom(std::string_view token, const net::ip::address& client, std::string_view stored_hash);

  // The login with the JSON `body` from `client` against `stored_hash`: the token, or
  // why not (a locked address or login, a wrong password with its count).
  responses::Result Login(const std::string& body, const net::ip::address& client, const std::string& stored_hash);

 private:
  // Reading the failure counts, deciding and storing the new counts are one step, so
  // logins arriving together never all act on the same count.
  cache::Cache& cache_;
  std::mutex login_mutex_;
  FailureTable logins_{FailureTable::kLoginLock};
  std::string logins_hash_;  // the stored hash that the counts were made against
  std::mutex throttle_mutex_;
  FailureTable throttle_{FailureTable::kTokenThrottle};
};

}  // namespace handlers
