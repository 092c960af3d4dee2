// The two journal backends side by side: a pass of 500 orders recorded (the cursor and
// 500 supplier mails plus the owner's, one transaction) and one mail marked sent. SQLite
// runs in a temporary folder; MySQL in the database that ON_BENCH_DB_HOST, _PORT, _USER,
// _PASSWORD and _NAME name (bench/journal_backends.sh starts a server and sets them), and
// is left out without them. Its writes run behind the fence, as the sender's do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "journal/journal.hpp"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string SampleHtml(size_t size) {
  std::string row = "<tr><td>订单号 1024</td><td>商品名称</td><td>¥12.50</td></tr>\n";
  std::string html = "<table border=\"1\">\n";
  while (html.size() + row.size() < size) html += row;
  html.append(size - html.size(), 'x');
  return html;
}

// 500 new orders of 500 suppliers: one mail each, and the owner's mail of them all.
std::vector<journal::NewMail> Pass(int64_t first_order) {
  const std::string body = SampleHtml(2048);
  std::vector<journal::NewMail> pass;
  std::vector<int64_t> all;
  for (int64_t order = first_order; order < first_order + 500; ++order) {
    pass.push_back({journal::MailKind::kSupplier,
                    "supplier" + std::to_string(order) + "@example.com",
                    "供货商订单通知",
                    body,
                    {order},
                    {order}});
    all.push_back(order);
  }
  pass.push_back(
      {journal::MailKind::kOwner, "owner@example.com", "站长订单通知", SampleHtml(500 * 300), all});
  return pass;
}

// A fresh journal of each backend; the SQLite file's folder goes with it.
struct Opened {
  std::unique_ptr<journal::BlockingJournal> journal;
  std::string dir;
  ~Opened() {
    journal.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::unique_ptr<Opened> OpenSqlite() {
  auto opened = std::make_unique<Opened>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "order-notifier-journal.XXXXXX").string();
  opened->dir = mkdtemp(tmpl.data());
  opened->journal = journal::OpenSqlite(opened->dir + "/order-notifier.db").value();
  return opened;
}

std::unique_ptr<Opened> OpenMysql() {
  journal::MysqlOptions options;
  options.host = Env("ON_BENCH_DB_HOST");
  options.port = static_cast<unsigned int>(std::stoi(Env("ON_BENCH_DB_PORT")));
  options.user = Env("ON_BENCH_DB_USER");
  options.password = Env("ON_BENCH_DB_PASSWORD");
  options.dbname = Env("ON_BENCH_DB_NAME");
  // As the sender runs it: every write behind the lease.
  options.fence = [] { return lease::Fence{"sender", "bench", 1}; };
  auto opened = std::make_unique<Opened>();
  opened->journal = journal::OpenMysql(options).value();
  return opened;
}

void RecordPass500(benchmark::State& state, std::function<std::unique_ptr<Opened>()> open) {
  auto opened = open();
  journal::BlockingJournal& journal = *opened->journal;
  std::optional<int64_t> cursor = journal.Cursor("127.0.0.1:3306/shop").value();
  for (auto _ : state) {
    state.PauseTiming();
    auto pass = Pass(cursor.value_or(0) + 1);
    state.ResumeTiming();
    journal.RecordPass("127.0.0.1:3306/shop", cursor, cursor.value_or(0) + 500, pass, journal::Clock::now())
        .value();
    cursor = cursor.value_or(0) + 500;
  }
  state.SetItemsProcessed(state.iterations() * 501);
}

// One acceptance stored on its own, as the drain stores a lone mail's.
void MarkSent1(benchmark::State& state, std::function<std::unique_ptr<Opened>()> open) {
  auto opened = open();
  journal::BlockingJournal& journal = *opened->journal;
  std::optional<int64_t> cursor = journal.Cursor("127.0.0.1:3306/shop").value();
  std::vector<journal::DueMail> due;
  for (auto _ : state) {
    if (due.empty()) {
      state.PauseTiming();
      journal
          .RecordPass("127.0.0.1:3306/shop", cursor, cursor.value_or(0) + 500, Pass(cursor.value_or(0) + 1),
                      journal::Clock::now())
          .value();
      cursor = cursor.value_or(0) + 500;
      due = journal.Due(journal::Clock::now(), 501, {}).value();
      state.ResumeTiming();
    }
    journal.MarkSent({due.back().id}, journal::Clock::now()).value();
    due.pop_back();
  }
}

void Register() {
  benchmark::RegisterBenchmark("RecordPass500/sqlite", RecordPass500, OpenSqlite)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("MarkSent1/sqlite", MarkSent1, OpenSqlite)->Unit(benchmark::kMicrosecond);
  if (Env("ON_BENCH_DB_HOST").empty()) return;
  benchmark::RegisterBenchmark("RecordPass500/mysql", RecordPass500, OpenMysql)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("MarkSent1/mysql", MarkSent1, OpenMysql)->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  // Creates the MySQL journal's tables, so that the script can put the lease row the
  // fence checks in place before the run.
  if (argc > 1 && std::string(argv[1]) == "--create-tables") {
    OpenMysql();
    return 0;
  }
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
