// A flash sale's backlog on a WeCom robot, and the order after it: 2,000 orders come in
// passes of 100 (their summaries recorded as the pass records them), a WeCom robot
// played by a local HTTPS fake answers every message, and one more order comes 5 s
// after the sale began (at its end, when it lasts longer). Measures, on the real clock, how long that order takes to reach the
// robot (the goal: within 2 minutes), and reports the parts the sale made, how many
// went and how many were folded into the catch-up summary, and whether the robot got
// the parts of each summary in order. Takes about a minute
// (--orders N, --per-pass N to change the sale).
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "channels/fakes.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "services/channel_messages.hpp"
#include "services/outbox.hpp"
#include "support/settings.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"
#include "utils/file_worker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

models::Order Order(int64_t id) {
  models::Order o;
  o.id = id;
  o.goods_id = 1 + id % 3;
  o.amount = 19.9f + static_cast<float>(id % 5);
  o.buy_number = 1;
  o.buy_params =
      R"([{"name":"收货人","value":"张三"},{"name":"手机","value":"13800000000"},)"
      R"({"name":"地址","value":"浙江省杭州市西湖区文三路 100 号"}])";
  o.is_docking_site = 2;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = 2'000;
  int64_t per_pass = 100;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--orders") == 0) count = std::strtoll(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--per-pass") == 0) per_pass = std::strtoll(argv[i + 1], nullptr, 10);
  }
  testing_support::TestCertificates certs;
  net::io_context fake_io;
  auto fake_guard = net::make_work_guard(fake_io);
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::string>> received;  // when, the markdown
  channels_test::FakeHttps robot(fake_io, certs, [&](const channels_test::Received& r) {
    const std::string content(boost::json::parse(r.body).at("markdown").at("content").as_string());
    std::lock_guard lock(mutex);
    received.emplace_back(Clock::now(), content);
    return channels_test::Answer{200, R"({"errcode":0,"errmsg":"ok"})"};
  });
  std::thread fake_thread([&] { fake_io.run(); });

  config::Channel channel;
  channel.id = 1;
  channel.type = "wecom";
  channel.name = "订单群";
  channel.key = "bench-robot-key";
  channel.base_url = robot.Url();
  config::Config settings;
  settings.mail.shop_name = "秒杀小店";
  settings.channels = {channel};
  testing_support::UseSettings(settings);

  testing_support::TempDir dir;
  auto journal = journal::OpenSqlite(dir.File("order-notifier.db")).value();
  journal->SetCursor("shop", 0).value();
  models::Records records;
  for (int64_t g = 1; g <= 3; ++g) records.goods[g] = {g, 0, 2, "限时秒杀 第" + std::to_string(g) + "款 礼盒装"};

  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(certs.ca_file());
  tls.set_verify_mode(ssl::verify_peer);
  net::io_context io;
  auto guard = net::make_work_guard(io);
  utils::FileWorker worker;
  std::unique_ptr<journal::Journal> on_worker = journal::OnWorker(*journal, worker);
  services::OutboxOptions options;
  options.io = &io;
  options.journal = on_worker.get();
  options.config = &testing_support::Settings();
  options.tls = &tls;
  services::Outbox outbox(std::move(options));
  outbox.Start();
  std::thread io_thread([&] { io.run(); });

  // The sale: a pass every 100 ms, each recording its orders' summary.
  int64_t cursor = 0;
  size_t parts = 0;
  std::map<std::string, std::vector<std::string>> summaries;  // title -> its parts in order
  auto pass = [&](int64_t from, int64_t to) {
    std::vector<models::Order> orders;
    for (int64_t id = from; id <= to; ++id) orders.push_back(Order(id));
    auto rows = services::ChannelMessages(orders, records, settings.channels, settings.mail.shop_name,
                                          journal::Clock::now(), 3);
    for (const auto& row : rows) summaries[row.subject].push_back(row.body);
    parts += rows.size();
    journal->RecordPass("shop", cursor, to, rows, journal::Clock::now()).value();
    cursor = to;
    outbox.Wake();
  };
  const auto sale_start = Clock::now();
  for (int64_t from = 1; from <= count; from += per_pass) {
    pass(from, std::min(count, from + per_pass - 1));
    std::this_thread::sleep_for(100ms);
  }
  const size_t sale_parts = parts;
  std::this_thread::sleep_for(5s - (Clock::now() - sale_start));
  const auto new_order_at = Clock::now();
  pass(count + 1, count + 1);
  const std::string new_order = "订单 #" + std::to_string(count + 1) + "：";

  std::optional<Clock::time_point> arrived;
  std::optional<Clock::time_point> catch_up_at;
  bool arrived_folded = false;
  const auto bound = Clock::now() + 15min;
  while (!arrived && Clock::now() < bound) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    for (const auto& [at, content] : received) {
      if (!catch_up_at && content.find("积压汇总") != std::string::npos) catch_up_at = at;
      // By itself, or in full in a catch-up summary that folded it.
      if (!arrived && content.find(new_order) != std::string::npos) {
        arrived = at;
        arrived_folded = content.find("积压汇总") != std::string::npos;
      }
    }
  }

  net::co_spawn(io, outbox.Stop(10s), net::use_future).get();
  guard.reset();
  io.stop();
  io_thread.join();
  fake_guard.reset();
  fake_io.stop();
  fake_thread.join();

  // Each summary's parts that reached the robot, in the order they came.
  size_t out_of_order = 0;
  {
    std::map<std::string, size_t> next;  // first-part text -> expected index
    std::map<std::string, const std::vector<std::string>*> by_part;
    for (const auto& [title, list] : summaries) {
      for (const auto& part : list) by_part[part] = &list;
    }
    std::map<const std::vector<std::string>*, size_t> last;
    for (const auto& [at, content] : received) {
      auto it = by_part.find(content);
      if (it == by_part.end()) continue;
      const auto& list = *it->second;
      const size_t index = static_cast<size_t>(std::find(list.begin(), list.end(), content) - list.begin());
      auto [seen, fresh] = last.try_emplace(it->second, index);
      if (!fresh) {
        if (index < seen->second) ++out_of_order;
        seen->second = index;
      }
    }
  }
  journal::LogPage page = journal->Log(100'000, std::nullopt).value();
  size_t sent = 0, merged = 0, pending = 0, failed = 0;
  for (const auto& entry : page.items) {
    switch (entry.status) {
      case journal::MailStatus::kSent: ++sent; break;
      case journal::MailStatus::kMerged: ++merged; break;
      case journal::MailStatus::kPending: ++pending; break;
      case journal::MailStatus::kFailed: ++failed; break;
    }
  }
  std::printf("sale: %lld orders in passes of %lld, %zu parts for the robot (%.1f min at 20 a minute)\n",
              static_cast<long long>(count), static_cast<long long>(per_pass), sale_parts,
              static_cast<double>(sale_parts) / 20.0);
  std::printf("robot got %zu messages; journal: %zu sent, %zu merged, %zu pending, %zu failed\n",
              received.size(), sent, merged, pending, failed);
  if (catch_up_at) {
    std::printf("the first catch-up summary reached the robot %.1f s after the sale began\n",
                Seconds(*catch_up_at - sale_start));
  }
  std::printf("parts of one summary out of order: %zu\n", out_of_order);
  if (!arrived) {
    std::printf("the order after the sale did not reach the robot within 15 min (goal: 2 min)\n");
    return 1;
  }
  const double latency = Seconds(*arrived - new_order_at);
  std::printf("the order after the sale reached the robot %.1f s after it was recorded%s (goal: within 120 s): %s\n",
              latency, arrived_folded ? ", in a catch-up summary" : "", latency <= 120 ? "met" : "missed");
  return 0;
}
