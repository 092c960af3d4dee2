// A flash sale's pass: 10,000 new orders, the owner's and the suppliers' mails, two
// robots (WeCom, DingTalk) and a webhook that receives every order, rendered and
// recorded in one journal transaction as the pass does it. Prints the time of each step
// and the process's peak resident memory before and after; run it once as it is
// (--orders N to change the count). The goal: the whole under 1 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "services/channel_messages.hpp"
#include "services/notifier.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// VmHWM: the most resident memory the process has had, in KiB.
long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

config::Channel Channel(int64_t id, std::string type, std::string receives = "summary") {
  config::Channel c;
  c.id = id;
  c.type = std::move(type);
  c.name = "渠道" + std::to_string(id);
  c.receives = std::move(receives);
  c.key = "key";
  c.secret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 10'000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--orders") == 0) count = std::strtoul(argv[i + 1], nullptr, 10);
  }
  // 40 goods: half the shop's own, half of 10 suppliers.
  models::Records records;
  for (int64_t g = 1; g <= 40; ++g) {
    const int64_t supplier = g % 2 == 0 ? 100 + g % 10 : 0;
    records.goods[g] = {g, supplier, 2, "限时秒杀商品 第" + std::to_string(g) + "款 礼盒装"};
    if (supplier != 0) {
      records.accounts[supplier] = {supplier, "供货商" + std::to_string(supplier), "s",
                                    "supplier" + std::to_string(supplier) + "@example.com"};
    }
  }
  std::vector<models::Order> orders;
  orders.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    models::Order o;
    o.id = 100'000 + static_cast<int64_t>(i);
    o.goods_id = 1 + static_cast<int64_t>(i % 40);
    o.amount = 19.9f;
    o.buy_number = 1;
    o.buy_params = R"([{"name":"收货人","value":"张三"},{"name":"手机","value":"13800000000"}])";
    o.is_docking_site = 2;
    orders.push_back(std::move(o));
  }
  config::Notify notify;
  notify.sys_open = true;
  notify.zhanzhang_open = true;
  notify.zhanzhang_email = "owner@example.com";
  notify.supplier_open = true;
  notify.zhanzhang_notify_type = 3;
  const std::vector<config::Channel> channels = {Channel(1, "wecom"), Channel(2, "dingtalk"),
                                                 Channel(3, "webhook", "orders")};

  std::string tmpl = (std::filesystem::temp_directory_path() / "order-notifier-flash.XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  auto journal = journal::OpenSqlite(dir + "/order-notifier.db").value();
  journal->SetCursor("shop", 99'999).value();
  const long rss_before = PeakRssKib();

  const auto t0 = Clock::now();
  std::vector<journal::NewMail> rows;
  for (const auto& notifier : services::NotifiersFor(notify)) {
    for (auto& mail : notifier->Mails(orders, records)) rows.push_back(std::move(mail));
  }
  const size_t mails = rows.size();
  const auto t1 = Clock::now();
  auto messages = services::ChannelMessages(orders, records, channels, "秒杀小店", journal::Clock::now());
  const size_t message_count = messages.size();
  rows.reserve(rows.size() + messages.size());
  for (auto& m : messages) rows.push_back(std::move(m));
  messages.clear();
  const auto t2 = Clock::now();
  const auto recorded = journal->RecordPass("shop", 99'999, orders.back().id, rows, journal::Clock::now());
  const auto t3 = Clock::now();
  if (!recorded) {
    std::fprintf(stderr, "record failed: %s\n", recorded.error().text.c_str());
    return 1;
  }
  const long rss_after = PeakRssKib();
  size_t bytes = 0;
  for (const auto& row : rows) bytes += row.body.size();
  std::printf("orders %zu: %zu mails, %zu channel messages, %.1f MB of bodies\n", count, mails, message_count,
              static_cast<double>(bytes) / 1e6);
  std::printf("render mails %.0f ms, render channels %.0f ms, journal %.0f ms, total %.0f ms\n", Ms(t1 - t0),
              Ms(t2 - t1), Ms(t3 - t2), Ms(t3 - t0));
  std::printf("peak RSS %.1f MB before the pass, %.1f MB at its peak\n",
              static_cast<double>(rss_before) / 1024, static_cast<double>(rss_after) / 1024);
  journal.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
