// The background tasks' completion: what each kind of task does after a failure (starts
// again within its bound, stops the service, or is only reported), the one console line
// that says so, the counts /metrics shows and what keeps /healthz red.
#include "utils/tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../services/stdout_capture.hpp"
#include "metrics/metrics.hpp"
#include "support/service.hpp"
#include "utils/net.hpp"

namespace {

using utils::Watched;
using Then = utils::Watched::Then;

// A task that fails its first `failures` runs, the C++ way or another, then ends well.
struct Flaky {
  int failures = 0;
  bool foreign = false;  // throws what no std::exception handler catches
  int runs = 0;
  net::awaitable<void> Run() {
    co_await net::post(net::use_awaitable);
    if (runs++ < failures) {
      if (foreign) throw 42;
      throw std::runtime_error("boom\nat run " + std::to_string(runs));
    }
  }
};

TEST(WatchedTasks, EachKindOfTaskEndsItsFailureAsItsSpawnerChose) {
  struct Case {
    std::string name;
    Then then;
    int failures;
    bool foreign;
    int runs;         // including the restarts
    bool stops;       // the service stopped
    bool still_down;  // /healthz red at the end
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"ends well", Then::kStop, 0, false, 1, false, false, {}},
      {"restarted and runs", Then::kRestart, 2, false, 3, false, false,
       {"Background task restarted and runs failed: boom\\nat run 1 (started again, 1 of 3)\n",
        "Background task restarted and runs failed: boom\\nat run 2 (started again, 2 of 3)\n"}},
      {"restarted to the bound", Then::kRestart, 10, false, 4, true, true,
       {"(started again, 3 of 3)\n", "Background task restarted to the bound failed: boom\\nat run 4 "
                                     "(failed 4 times: the service stops)\n"}},
      {"stops", Then::kStop, 1, true, 1, true, true,
       {"Background task stops failed: an exception of an unknown type (the service stops)\n"}},
      {"reported", Then::kReport, 1, false, 1, false, true,
       {"Background task reported failed: boom\\nat run 1\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::TaskBoard board;
    int stops = 0;
    board.SetStop([&] { ++stops; });
    net::io_context io;
    Flaky task{c.failures, c.foreign};
    std::function<void()> spawn = [&] {
      net::co_spawn(io, task.Run(), Watched::On(board, c.name, c.then, [&] { spawn(); }));
    };
    services_test::StdoutCapture console;
    spawn();
    io.run();
    const std::string text = console.Finish();
    EXPECT_EQ(c.runs, task.runs);
    EXPECT_EQ(c.stops ? 1 : 0, stops);
    EXPECT_EQ(c.stops, board.FailureStopped());
    const utils::TaskReport report = board.Read();
    EXPECT_EQ(c.still_down, report.down.contains(c.name));
    const int failed = std::min(c.failures, c.runs);
    EXPECT_EQ(failed, report.failures.contains(c.name) ? report.failures.at(c.name) : 0);
    for (const std::string& line : c.lines)
      EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    // One whole line per failure, and none for a task that ended well.
    EXPECT_EQ(static_cast<size_t>(failed), testing_support::Occurrences(text, "Background task ")) << text;
  }
}

// A failed task keeps the health check red, naming it, until it is spawned again.
TEST(WatchedTasks, AFailedTaskIsDownUntilItIsSpawnedAgain) {
  utils::TaskBoard board;
  EXPECT_EQ(std::nullopt, metrics::TaskProblem(board.Read().down));
  EXPECT_EQ(1, board.Failed("outbox", "vector::_M_range_check"));
  EXPECT_EQ(1, board.Failed("lease keeper", "bad_weak_ptr"));
  EXPECT_EQ(
      "background task lease keeper failed: bad_weak_ptr\nbackground task outbox failed: vector::_M_range_check",
      metrics::TaskProblem(board.Read().down));
  (void)Watched::On(board, "outbox", Then::kRestart);  // made where the task is spawned again
  EXPECT_EQ("background task lease keeper failed: bad_weak_ptr", metrics::TaskProblem(board.Read().down));
  // The count stays for /metrics.
  EXPECT_EQ(1, board.Read().failures.at("outbox"));
  EXPECT_EQ(2, board.Failed("outbox", "again"));
}

}  // namespace
