// Running the process's I/O context (which app::Service owns, with its file worker).
#pragma once

#include <chrono>
#include <optional>

#include "utils/net.hpp"

namespace utils {

// Runs `io` on the calling thread until it is stopped or runs out of work, or until
// `deadline` when one is given; a task that throws is reported in one line and the run
// goes on. Returns true when the context ran out of work (or was stopped).
bool RunIo(net::io_context& io, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace utils
