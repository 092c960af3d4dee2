// The notification journal's costs. Without arguments: Google Benchmark runs of recording
// one pass of 500 mails and of marking 500 mails sent. With --fill DIR: a journal in DIR
// with --count pending mails of --size bytes. With --drain DIR --port P: the outbox drain
// on that journal against a local SMTP sink for --seconds, printing the resident memory
// before it starts (idle) and the most seen while it runs, on standard error (standard
// output carries the sender's console lines).
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "services/outbox.hpp"
#include "support/settings.hpp"
#include "utils/file_worker.hpp"
#include "utils/smtp.hpp"

namespace {

using namespace std::chrono_literals;

// Builds journals of made-up supplier mails and measures them in one of three modes, which main
// picks from the arguments. The benchmarks work in temporary folders that they remove at the end.
// Fill and Drain are separate runs of the program on one folder: Fill comes first and leaves the
// pending mails that Drain then sends. In Drain a single I/O context runs both the outbox and a
// timer that samples memory, until the time is up and the outbox has stopped.
std::string SampleHtml(size_t size) {
  std::string row = "<tr><td>订单号 1024</td><td>商品名称</td><td>¥12.50</td></tr>\n";
  std::string html = "<table border=\"1\">\n";
  while (html.size() + row.size() < size) html += row;
  // The loop ends below size, so this padding brings the body to exactly size bytes without
  // cutting a row inside a multibyte character. The size has to cover at least the 19-byte opening
  // line.
  html.append(size - html.size(), 'x');
  return html;
}

// Gives each mail one order and its own recipient, numbered on from first_order: 500 mails from 1
// cover orders 1 to 500. The body is built once and copied into each mail.
std::vector<journal::NewMail> Pass(size_t mails, size_t body_size, int64_t first_order) {
  std::string body = SampleHtml(body_size);
  std::vector<journal::NewMail> pass;
  for (size_t i = 0; i < mails; ++i) {
    int64_t order = first_order + static_cast<int64_t>(i);
    pass.push_back({journal::MailKind::kSupplier,
                    "supplier" + std::to_string(order) + "@example.com",
                    "供货商订单通知",
                    body,
                    {order}});
  }
  return pass;
}

std::string FreshDir() {
  // mkdtemp writes the folder's final name over the X's, so it needs this writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "order-notifier-journal.XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// A pass of 500 new orders of 500 suppliers: one mail each, recorded with the cursor.
void BM_RecordPass500(benchmark::State& state) {
  std::string dir = FreshDir();
  auto journal = journal::OpenSqlite(dir + "/order-notifier.db").value();
  int64_t cursor = 0;
  // Built once outside the timing, so every iteration records the same 500 mails and only the
  // cursor moves on.
  auto pass = Pass(500, static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    // A new journal has no cursor yet, so the first pass starts from nullopt and the later ones
    // from 500, 1000 and so on.
    const std::optional<int64_t> from = cursor ? std::optional<int64_t>(cursor) : std::nullopt;
    cursor += 500;
    journal->RecordPass("127.0.0.1:3306/shop", from, cursor, pass, journal::Clock::now()).value();
  }
  state.SetItemsProcessed(state.iterations() * 500);
  // The journal goes before its folder, so that the database is no longer open when its files are
  // removed.
  journal.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordPass500)->Arg(2048)->Arg(20480)->Unit(benchmark::kMillisecond);

// Each acceptance is recorded on its own, as the drain does when the server accepts.
void BM_MarkSent500(benchmark::State& state) {
  std::string dir = FreshDir();
  auto journal = journal::OpenSqlite(dir + "/order-notifier.db").value();
  int64_t cursor = 0;
  auto pass = Pass(500, 2048, 1);
  for (auto _ : state) {
    state.PauseTiming();
    const std::optional<int64_t> from = cursor ? std::optional<int64_t>(cursor) : std::nullopt;
    cursor += 500;
    journal->RecordPass("127.0.0.1:3306/shop", from, cursor, pass, journal::Clock::now()).value();
    // The previous iteration marked its whole pass sent, so these 500 are the pass just recorded.
    auto due = journal->Due(journal::Clock::now(), 500, {}).value();
    state.ResumeTiming();
    for (const auto& mail : due) journal->MarkSent({mail.id}, journal::Clock::now()).value();
  }
  state.SetItemsProcessed(state.iterations() * 500);
  journal.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MarkSent500)->Unit(benchmark::kMillisecond);

// Takes the field's name without its colon and returns its number, or -1 when no line starts with
// it.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    // Skips the colon; stol then passes over the blanks and stops at the unit, so "VmRSS:   5120
    // kB" gives 5120.
    if (line.compare(0, length, field) == 0) return std::stol(line.substr(length + 1));
  }
  return -1;
}

struct Flags {
  std::string dir;
  int port = 0;
  size_t count = 10'000;
  // With the default count, this makes about 205 MB of bodies.
  size_t size = 20 * 1024;
  int seconds = 20;
};

Flags ParseFlags(int argc, char** argv) {
  Flags flags;
  // Reads the arguments as pairs of name and value from the first one on; the mode flag's value is
  // the folder. An unknown name is skipped with its value, and a last name without a value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--fill" || flag == "--drain") flags.dir = value;
    if (flag == "--port") flags.port = std::stoi(value);
    if (flag == "--count") flags.count = std::stoul(value);
    if (flag == "--size") flags.size = std::stoul(value);
    if (flag == "--seconds") flags.seconds = std::stoi(value);
  }
  return flags;
}

int Fill(const Flags& flags) {
  auto journal = journal::OpenSqlite(flags.dir + "/order-notifier.db").value();
  for (size_t done = 0; done < flags.count; done += 500) {
    // The last pass takes what is left: a count of 1200 gives passes of 500, 500 and 200.
    size_t n = std::min<size_t>(500, flags.count - done);
    // Only the last pass can be short, so done is also the cursor that the pass before it
    // recorded.
    const std::optional<int64_t> from = done ? std::optional<int64_t>(static_cast<int64_t>(done)) : std::nullopt;
    journal
        ->RecordPass("127.0.0.1:3306/shop", from, static_cast<int64_t>(done + n),
                     Pass(n, flags.size, static_cast<int64_t>(done) + 1), journal::Clock::now())
        .value();
  }
  journal::Counts counts = journal->CountByKind().value();
  std::fprintf(stderr, "pending=%lld\n", static_cast<long long>(counts.supplier.pending));
  return 0;
}

int Drain(const Flags& flags) {
  config::Config record;
  record.email = {"127.0.0.1", flags.port, "", "", "Shop <shop@example.com>"};
  testing_support::UseSettings(record);
  utils::SystemTlsContext();  // made once at the first send in the service too
  // Declared before the worker, the wrapper and the outbox, which reach it by reference or pointer
  // and so are destroyed first.
  auto journal = journal::OpenSqlite(flags.dir + "/order-notifier.db").value();
  journal->NextDue().value();  // the connection open, as after the service's start
  // Read after the TLS context and the journal are set up, so that their memory counts as idle and
  // not as the drain's.
  const long idle_kb = StatusKb("VmRSS");

  long most_kb = idle_kb;
  net::io_context io;
  utils::FileWorker worker;
  std::unique_ptr<journal::Journal> on_worker = journal::OnWorker(*journal, worker);
  services::Outbox outbox({.io = &io, .journal = on_worker.get(), .config = &testing_support::Settings()});
  net::steady_timer sampler(io);
  auto started = std::chrono::steady_clock::now();
  // Runs again every 50 ms by setting the timer anew from its own handler. It captures locals by
  // reference, so they must live until io.run() returns. A peak between two samples is not seen.
  std::function<void()> sample = [&] {
    most_kb = std::max(most_kb, StatusKb("VmRSS"));
    if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(flags.seconds)) {
      // Stopping the context only when Stop has completed lets the outbox finish its shutdown on
      // it; the timer is not set again.
      net::co_spawn(io, outbox.Stop(5s), [&](std::exception_ptr) { io.stop(); });
      return;
    }
    sampler.expires_after(50ms);
    sampler.async_wait([&](boost::system::error_code) { sample(); });
  };
  outbox.Start();
  // Takes the first sample and sets the timer before run(), which gives the context work to wait
  // for even if the outbox has none.
  sample();
  io.run();

  // Read after the loop has ended; the supplier counts are enough because Pass makes no other kind
  // of mail.
  journal::Counts counts = journal->CountByKind().value();
  std::fprintf(stderr, "sent=%lld pending=%lld idle_rss_kb=%ld most_rss_kb=%ld above_idle_kb=%ld\n",
               static_cast<long long>(counts.supplier.sent), static_cast<long long>(counts.supplier.pending),
               idle_kb, most_kb, most_kb - idle_kb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Looks for a mode before the benchmark library sees the arguments, so its own flags work only
  // when neither mode is given.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fill") == 0) return Fill(ParseFlags(argc, argv));
    if (std::strcmp(argv[i], "--drain") == 0) return Drain(ParseFlags(argc, argv));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
