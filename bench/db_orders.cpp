// Shop reads: one pass of the new-order read over a million-row `order` table with a
// thousand orders above the cursor, against the same statement through the `mariadb`
// command-line client on the same server; and a goods lookup served from the cache.
// bench/db_orders.sh starts the server and fills the table; without it (ON_BENCH_DB_PORT
// unset) only the cache benchmark runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "mapper/mapper.hpp"
#include "models/models.hpp"
#include "support/coroutine.hpp"
#include "support/settings.hpp"

namespace {

// Runs a call of the mapper or the models to its end on a private I/O context.
using testing_support::RunTask;
template <class T>
T Await(net::awaitable<T> call) {
  return RunTask(std::move(call));
}

struct Server {
  std::string host = "127.0.0.1";
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
  int64_t cursor = 0;
};

std::optional<Server> ServerFromEnv() {
  const char* port = std::getenv("ON_BENCH_DB_PORT");
  if (!port) return std::nullopt;
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  Server s;
  s.port = port;
  s.user = get("ON_BENCH_DB_USER");
  s.password = get("ON_BENCH_DB_PASSWORD");
  s.dbname = get("ON_BENCH_DB_NAME");
  s.cursor = std::atoll(get("ON_BENCH_DB_CURSOR").c_str());
  return s;
}

bool OpenPool(mapper::Database& database, const Server& s, int64_t maxidle) {
  config::Config c;
  config::ApplyDefaults(c);
  c.database.servername = s.host + ":" + s.port;
  c.database.username = s.user;
  c.database.password = s.password;
  c.database.dbname = s.dbname;
  c.database.maxopen = 0;
  c.database.maxidle = maxidle;
  testing_support::UseSettings(c);
  return Await(database.Init2()).has_value();
}

// maxidle 0 is a new configuration's setting: each pass opens its own connection, as
// the command-line client does. maxidle 1 keeps it between passes.
void BM_GetNewDataListById(benchmark::State& state) {
  auto server = ServerFromEnv();
  if (!server) return state.SkipWithError("no benchmark database (run bench/db_orders.sh)");
  mapper::Database database(testing_support::Settings());
  if (!OpenPool(database, *server, state.range(0))) return state.SkipWithError("cannot open the pool");
  size_t rows = 0;
  for (auto _ : state) {
    mapper::Session db(database);
    auto orders = Await(models::GetNewDataListById(db, server->cursor));
    rows = orders ? orders->size() : 0;
    benchmark::DoNotOptimize(orders);
  }
  if (rows != 1000) state.SkipWithError("expected 1000 orders above the cursor");
  state.counters["rows"] = static_cast<double>(rows);
  database.Close();
}
BENCHMARK(BM_GetNewDataListById)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same statement, its value written into the text, through the command-line client
// with its output thrown away.
void BM_CommandLineClient(benchmark::State& state) {
  auto server = ServerFromEnv();
  if (!server) return state.SkipWithError("no benchmark database (run bench/db_orders.sh)");
  std::string statement =
      "select id,substation_id,goods_id,customer_id,buy_number,buy_params,amount,is_docking_site,"
      "callback_order_id,callback_error_msg from `order` where id > " +
      std::to_string(server->cursor) + " order by id";
  std::vector<std::string> args = {"mariadb",          "--no-defaults",          "-h" + server->host,
                                   "-P" + server->port, "-u" + server->user,      "-p" + server->password,
                                   "--batch",          "-e",                     statement,
                                   server->dbname};
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("mariadb client failed");
  }
}
BENCHMARK(BM_CommandLineClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetGoodsByIdCached(benchmark::State& state) {
  models::Goods goods{42, 3, 2, "Green tea, 500 g tin"};
  cache::Cache cache;
  mapper::Database database(testing_support::Settings());  // no pool: the cache answers
  cache.SaveCache(
      std::string(models::kGoodsKeyPrefix) + "42",
      models::Cached<models::Goods>{mapper::TargetOf(testing_support::Settings().Current().database), goods});
  for (auto _ : state) {
    models::Goods hit = Await(models::GetGoodsById(database, cache, 42)).value();
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_GetGoodsByIdCached);

// Prints the ratio of a pass to the command-line client once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto cli = seconds_.find("BM_CommandLineClient/real_time");
    if (cli == seconds_.end()) return;
    for (const char* name : {"BM_GetNewDataListById/0/real_time", "BM_GetNewDataListById/1/real_time"}) {
      auto pass = seconds_.find(name);
      if (pass == seconds_.end()) continue;
      std::printf("ratio %s / command-line client: %.3f (goal: at most 1.2)\n", name, pass->second / cli->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;  // in each run's time unit (all milliseconds)
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
