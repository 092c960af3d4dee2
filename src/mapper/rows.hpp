// Running one statement on a connection of the pool, and the rows it gives.
#pragma once

#include <string>
#include <vector>

#include "mapper/mapper.hpp"
#include "mapper/pool.hpp"
#include "utils/net.hpp"

namespace mapper::rows {

// Runs `statement` on the connection of `lease`: sent as text without `values`, else
// server-prepared with them bound. The rows own the lease until they are destroyed.
net::awaitable<utils::Result<std::unique_ptr<Rows>>> Run(pool::Lease lease, const std::string& statement,
                                                         const std::vector<Value>& values);

}  // namespace mapper::rows
