// The mail sender's costs. Without arguments: Google Benchmark runs of the message form
// (composing a notification mail). With --port: a load driver that sends --count mails
// through SendEmail to a local SMTP sink, at most --concurrency at a time, all on one
// I/O thread, and prints its rate, the most mails it had in flight and its peak memory
// on standard error (standard output carries the sender's own console lines).
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "mails/send.hpp"
#include "support/settings.hpp"
#include "utils/mime.hpp"
#include "utils/smtp.hpp"

namespace {

std::string SampleHtml(size_t size, bool chinese) {
  std::string row = chinese ? "<tr><td>订单号 1024</td><td>商品名称</td><td>¥12.50</td></tr>\n"
                            : "<tr><td>order 1024</td><td>goods name</td><td>12.50</td></tr>\n";
  std::string html = "<table border=\"1\">\n";
  while (html.size() + row.size() < size) html += row;
  html.append(size - html.size(), 'x');
  return html;
}

void BM_ComposeMail(benchmark::State& state) {
  std::string html = SampleHtml(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    utils::ComposedMail mail = utils::ComposeMail("Shop <shop@example.com>", "owner@example.com", "站长订单通知",
                                                  html, "Tue, 05 Mar 2024 07:08:09 +0800");
    benchmark::DoNotOptimize(mail);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ComposeMail)->Args({4096, 0})->Args({4096, 1})->Args({65536, 1});

long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Load {
  int count = 1000;
  int concurrency = 100;
  int next = 0;
  int in_flight = 0;
  int most_in_flight = 0;
  int failed = 0;
  std::string html;
};

net::awaitable<void> Worker(Load& load) {
  while (load.next < load.count) {
    int n = load.next++;
    ++load.in_flight;
    load.most_in_flight = std::max(load.most_in_flight, load.in_flight);
    auto error = co_await mails::SendEmail(
        testing_support::Settings(), "owner" + std::to_string(n) + "@example.com", "站长订单通知", load.html);
    --load.in_flight;
    if (error) ++load.failed;
  }
}

int Drive(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  Load load;
  size_t size = 4096;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--host") host = value;
    if (flag == "--port") port = std::stoi(value);
    if (flag == "--count") load.count = std::stoi(value);
    if (flag == "--concurrency") load.concurrency = std::stoi(value);
    if (flag == "--size") size = std::stoul(value);
  }
  load.html = SampleHtml(size, false);
  config::Config record;
  record.email = {host, port, "", "", "Shop <shop@example.com>"};
  testing_support::UseSettings(record);
  utils::SystemTlsContext();  // made once at the first send in the service too

  net::io_context io;
  for (int i = 0; i < load.concurrency; ++i) net::co_spawn(io, Worker(load), net::detached);
  auto start = std::chrono::steady_clock::now();
  io.run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "sent=%d failed=%d seconds=%.3f rate=%.1f most_in_flight=%d peak_rss_kb=%ld\n",
               load.count - load.failed, load.failed, seconds, (load.count - load.failed) / seconds,
               load.most_in_flight, PeakRssKb());
  return load.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) return Drive(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
