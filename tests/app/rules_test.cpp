// The operations rules as pure functions: the command line, the password rule, console
// line escaping, the health and watchdog rules, and the metrics text (checked by
// promtool). Who counts as local is a request rule (tests/routes/request_rules_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "app/command_line.hpp"
#include "app/lifecycle.hpp"
#include "app/set_password.hpp"
#include "metrics/metrics.hpp"
#include "support/coroutine.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using app::Command;

// ParseArgs gets the arguments without the program name. The first one decides: an unknown one is
// called an option when it starts with a dash and a command otherwise, which is why the empty
// string is an unknown command. Matching is exact, case included, and a known form followed by
// anything else is an error naming the extra argument.
TEST(CommandLine, EachFormAndEveryOtherIsAUsageError) {
  struct Case {
    std::vector<std::string_view> args;
    Command command;
    std::string error;
  };
  // Valid forms expect an empty error text, so the loop also proves that a good command line
  // leaves no message behind.
  const std::vector<Case> cases = {
      {{}, Command::kServe, ""},
      {{"set-password"}, Command::kSetPassword, ""},
      {{"--version"}, Command::kVersion, ""},
      {{"--help"}, Command::kHelp, ""},
      {{"-h"}, Command::kHelp, ""},
      {{"--bogus"}, Command::kUsageError, "unknown option \"--bogus\""},
      {{"-v"}, Command::kUsageError, "unknown option \"-v\""},
      {{"serve"}, Command::kUsageError, "unknown command \"serve\""},
      {{"set-password", "secret"}, Command::kUsageError, "unexpected argument \"secret\""},
      {{"--version", "--help"}, Command::kUsageError, "unexpected argument \"--help\""},
      {{""}, Command::kUsageError, "unknown command \"\""},
      {{"SET-PASSWORD"}, Command::kUsageError, "unknown command \"SET-PASSWORD\""},
  };
  for (const auto& c : cases) {
    // The joined arguments only label a failure; without them a mismatch would not tell which row
    // of the table it came from.
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    app::Invocation got = app::ParseArgs(c.args);
    EXPECT_EQ(c.command, got.command) << shown;
    EXPECT_EQ(c.error, got.error) << shown;
  }
  EXPECT_NE(std::string::npos, app::Usage().find("set-password"));
}

// Length is counted in bytes, not characters: the two Chinese characters take three bytes each in
// UTF-8 and so just reach six. Spaces count like any other byte, so five spaces and a letter pass.
TEST(SetPasswordRules, AtLeastSixBytesAndOneLineOfInput) {
  const std::vector<std::pair<std::string, bool>> passwords = {
      {"", false}, {"abcde", false}, {"abcdef", true}, {"密码", true} /* 6 bytes */, {"     a", true}};
  for (const auto& [password, good] : passwords)
    EXPECT_EQ(good, !app::PasswordProblem(password).has_value()) << password;

  struct Input {
    std::string bytes;
    // nullopt means the input ended before any byte came; an empty string means a line was there
    // with nothing in it. Callers can tell the two apart.
    std::optional<std::string> line;
  };
  // The line ending is removed whether it is LF or CRLF, and a last line without one still counts.
  // Only the first line is taken, and spaces around it are kept, since they may belong to the
  // password.
  const std::vector<Input> inputs = {
      {"secret1\n", "secret1"},   {"secret1", "secret1"},   {"secret1\r\n", "secret1"}, {"\n", ""},
      {"", std::nullopt},         {"a b\nsecond\n", "a b"}, {" x \n", " x "},
  };
  // Each input goes through a pipe of its own. The few bytes fit the pipe's buffer, so writing
  // before anyone reads does not block. The write end must be closed before ReadLine runs:
  // otherwise the inputs without a newline would leave it waiting for more instead of meeting the
  // end of input.
  for (const auto& input : inputs) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    ASSERT_EQ(static_cast<ssize_t>(input.bytes.size()), ::write(fds[1], input.bytes.data(), input.bytes.size()));
    ::close(fds[1]);
    EXPECT_EQ(input.line, app::ReadLine(fds[0])) << input.bytes;
    ::close(fds[0]);
  }
  // Reading from descriptor -1 fails, and the failure gives the same answer as an input that ended
  // at once.
  EXPECT_EQ(std::nullopt, app::ReadLine(-1)) << "a closed standard input";
}

TEST(ConsoleLines, ReloadOutcomeIsOneLineWhateverTheErrorHolds) {
  // The optional holds the reload's error, so nullopt is the success case.
  EXPECT_EQ("Config file reloaded", app::ReloadLine(std::nullopt));
  // The newline and the ESC byte come out as visible backslash sequences. Printed raw, the newline
  // would let the error text begin a console line of its own that looks like a log entry.
  EXPECT_EQ("Error reloading config file: line 2: bad\\n[HTTP] forged\\x1b[31m (the running settings are kept)",
            app::ReloadLine("line 2: bad\n[HTTP] forged\x1b[31m"));
}

// The reload line escapes as every console line does: a C1 control (CSI starts a terminal
// escape as ESC [ does) and bytes that are not UTF-8 come out as escapes too.
TEST(ConsoleLines, ReloadOutcomeEscapesAsEveryConsoleLine) {
  struct Case {
    std::string error;
    std::string shown;
  };
  // U+009B is valid UTF-8 and is escaped by code point, while the cut character, two bytes of a
  // three-byte sequence, is escaped byte by byte. Valid Chinese text passes unchanged, so the
  // escaping does not simply hit everything outside ASCII.
  const std::vector<Case> cases = {
      {"csi \u009b31m red", "csi \\u009b31m red"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8"},
      {"bell\a", "bell\\a"},
      {"配置 ok", "配置 ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ("Error reloading config file: " + c.shown + " (the running settings are kept)",
              app::ReloadLine(c.error))
        << c.error;
  }
}

// The allowed age is three times the pause plus 30 s, the limit itself included. It is measured
// from the end of the last pass or, when none has ended yet, from the start of the service.
TEST(HealthRules, LoopMustHaveEndedAPassWithinThreePausesAndHalfAMinute) {
  using Clock = std::chrono::steady_clock;
  // Fixed instants instead of the real clock make the ages exact, so cases can sit right on a
  // limit.
  const Clock::time_point start{};
  const Clock::time_point now = start + 1000s;
  metrics::LoopState never;
  metrics::LoopState recent;
  recent.last_pass_end = now - 120s;
  struct Case {
    const char* name;
    // A reference, so the loop states above must outlive the table.
    const metrics::LoopState& loop;
    bool on;
    int64_t sleep;
    Clock::time_point started;
    bool healthy;
  };
  // The INT64_MAX row guards the multiplication by three, which would overflow a signed 64-bit
  // integer if done plainly. The negative pause leaves only the 30 s, and 120 s is over that.
  const std::vector<Case> cases = {
      {"off: never judged", never, false, 30, start, true},
      {"last pass 120 s ago, 3x30+30 = 120 allowed", recent, true, 30, start, true},
      {"last pass 120 s ago, 3x29+30 = 117 allowed", recent, true, 29, start, false},
      {"no pass yet, started 1000 s ago", never, true, 30, start, false},
      {"no pass yet, started 100 s ago", never, true, 30, now - 100s, true},
      {"a pause of centuries does not overflow", recent, true, INT64_MAX, start, true},
      {"a negative pause counts as none", recent, true, -5, start, false},
  };
  for (const auto& c : cases) {
    auto problem = metrics::LoopProblem(c.loop, c.on, c.sleep, c.started, now);
    EXPECT_EQ(c.healthy, !problem.has_value()) << c.name << ": " << problem.value_or("");
  }
  // With a pause of 10 s the limit is 60 s, so 120 s is reported; the text gives the age, not the
  // limit.
  EXPECT_EQ("the last polling pass ended 120 s ago", metrics::LoopProblem(recent, true, 10, start, now));

  // LoopResponsive looks at the pass now running, not at the last one that ended. With no pass
  // under way the loop counts as responsive; a pass 5 s old is fine for an interval of 6 s and
  // wedged once its age reaches the interval.
  metrics::LoopState running;
  running.pass_started = now - 5s;
  EXPECT_TRUE(metrics::LoopResponsive(never, 2s, now));
  EXPECT_TRUE(metrics::LoopResponsive(running, 6s, now));
  EXPECT_FALSE(metrics::LoopResponsive(running, 5s, now)) << "a pass wedged for a whole interval";
}

// Two separate conditions report failing passes: three failures in a row however little time they
// took, or at least one failure with the last success older than three pauses plus 30 s.
TEST(HealthRules, FailingPassesCountFromTheLastThatSucceeded) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start{};
  const Clock::time_point now = start + 1000s;
  // Builds a loop state from ages before `now`; leaving `good_ago` empty stands for a service that
  // has had no successful pass.
  auto state = [&](int64_t failed, std::optional<Clock::duration> good_ago, Clock::duration end_ago) {
    metrics::LoopState loop;
    loop.failed_in_a_row = failed;
    if (good_ago) loop.last_good_pass_end = now - *good_ago;
    loop.last_pass_end = now - end_ago;
    return loop;
  };
  struct Case {
    const char* name;
    metrics::LoopState loop;
    int64_t sleep;
    std::optional<std::string> problem;
  };
  // The rows separate the two conditions. With a pause of 1 s the limit is 33 s, so a success 4 s
  // ago is well within it and the count of three alone reports. In the slow case one failure is
  // too few, but 121 s is over 120. Without a success the age runs from the start.
  const std::vector<Case> cases = {
      {"all well", state(0, 5s, 5s), 30, std::nullopt},
      {"one failure is a blip", state(1, 35s, 5s), 30, std::nullopt},
      {"two failures in a row still", state(2, 65s, 5s), 30, std::nullopt},
      {"three in a row", state(3, 95s, 5s), 30, "polling passes failing: 3 in a row, the last successful one ended 95 s ago"},
      {"three in a row with short pauses", state(3, 4s, 1s), 1,
       "polling passes failing: 3 in a row, the last successful one ended 4 s ago"},
      {"slow failures: the last success 121 s ago, 3x30+30 = 120 allowed", state(1, 121s, 1s), 30,
       "polling passes failing: 1 in a row, the last successful one ended 121 s ago"},
      {"never succeeded", state(3, std::nullopt, 1s), 30,
       "polling passes failing: 3 in a row, none succeeded since the start 1000 s ago"},
      {"a success after failures clears them", state(0, 1s, 1s), 30, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.problem, metrics::LoopProblem(c.loop, true, c.sleep, start, now)) << c.name;
  EXPECT_EQ(std::nullopt, metrics::LoopProblem(state(9, 900s, 1s), false, 30, start, now)) << "notifications off";

  // The bookkeeping behind them: a failed pass leaves the last success where it was.
  metrics::Metrics counters;
  // The arguments are the pass's duration, the orders it saw and whether it succeeded.
  counters.PassFinished(10ms, 0, true);
  const auto good = counters.Loop().last_good_pass_end;
  ASSERT_TRUE(good);
  counters.PassFinished(10ms, 0, false);
  counters.PassFinished(10ms, 0, false);
  EXPECT_EQ(2, counters.Loop().failed_in_a_row);
  EXPECT_EQ(good, counters.Loop().last_good_pass_end);
  EXPECT_NE(good, counters.Loop().last_pass_end);
  counters.PassFinished(10ms, 0, true);
  EXPECT_EQ(0, counters.Loop().failed_in_a_row);
  // A successful pass sets both ends to the same instant; two separate clock readings could break
  // this equality.
  EXPECT_EQ(counters.Loop().last_pass_end, counters.Loop().last_good_pass_end);
}

TEST(HealthRules, AFailedMailOrOnePendingOverHalfAnHourIsAProblem) {
  const journal::TimePoint now{std::chrono::hours(500000)};
  // `late` is not worked out from `pending_ago`: each case has to give a count that fits its age,
  // as 0 for exactly 30 min and 2 for 31 min.
  auto backlog = [&](int64_t failed, std::optional<std::chrono::seconds> failed_ago, int64_t late,
                     std::optional<std::chrono::seconds> pending_ago) {
    journal::Backlog b;
    b.failed = failed;
    if (failed_ago) b.oldest_failed = now - *failed_ago;
    b.late = late;
    if (pending_ago) b.oldest_pending = now - *pending_ago;
    return b;
  };
  struct Case {
    const char* name;
    journal::Backlog backlog;
    std::optional<std::string> problem;
  };
  // The age is that of the oldest mail among those reported: with one failed 25 h ago and one
  // pending for 30 h it is 30 x 3600 = 108000 s. A pending mail still within its 30 min is neither
  // counted nor named beside a failed one. A queue time in the future gives a negative age and no
  // problem.
  const std::vector<Case> cases = {
      {"nothing waits", backlog(0, {}, 0, {}), std::nullopt},
      {"pending for 29 min", backlog(0, {}, 0, 29min), std::nullopt},
      {"pending for exactly 30 min", backlog(0, {}, 0, 30min), std::nullopt},
      {"pending for 31 min", backlog(0, {}, 2, 31min),
       "notification mails: 2 pending for over 30 min, the oldest queued 1860 s ago"},
      {"one failed", backlog(1, 26h, 0, {}), "notification mails: 1 failed, the oldest queued 93600 s ago"},
      {"failed, and a young pending one", backlog(1, 26h, 0, 1min),
       "notification mails: 1 failed, the oldest queued 93600 s ago"},
      {"both, the pending one older", backlog(3, 25h, 1, 30h),
       "notification mails: 3 failed and 1 pending for over 30 min, the oldest queued 108000 s ago"},
      {"a pending one queued ahead of this clock", backlog(0, {}, 0, -5min), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.problem, metrics::MailProblem(c.backlog, now)) << c.name;
    // StuckAge must have a value exactly when there is a problem text, or the two would disagree
    // about the same backlog.
    EXPECT_EQ(c.problem.has_value(), metrics::StuckAge(c.backlog, now).has_value()) << c.name;
  }
  EXPECT_EQ(108000, metrics::StuckAge(backlog(3, 25h, 1, 30h), now));
}

// A chat channel's message that failed, or waits, is named as a channel message, apart
// from the mails: each has its line, with its own counts and age.
TEST(HealthRules, ChannelMessagesHaveALineOfTheirOwn) {
  const journal::TimePoint now{std::chrono::hours(500000)};
  struct Case {
    const char* name;
    journal::Backlog backlog;
    std::optional<std::string> mails;
    std::optional<std::string> messages;
    std::optional<int64_t> age;
  };
  // Applies a change to an empty backlog, so each row sets only the fields it is about.
  auto with = [&](auto change) {
    journal::Backlog b;
    change(b);
    return b;
  };
  // StuckAge covers mails and messages together and gives the older: in the second row the mail's
  // 3600 s wins over the message's 2400 s, while each text keeps its own age.
  const std::vector<Case> cases = {
      {"40 failed messages, no mail", with([&](journal::Backlog& b) {
         b.channels.failed = 40;
         b.channels.oldest_failed = now - 2h;
       }),
       std::nullopt, "channel messages: 40 failed, the oldest queued 7200 s ago", 7200},
      {"a late message and a failed mail", with([&](journal::Backlog& b) {
         b.failed = 1;
         b.oldest_failed = now - 1h;
         b.channels.late = 3;
         b.channels.oldest_pending = now - 40min;
       }),
       "notification mails: 1 failed, the oldest queued 3600 s ago",
       "channel messages: 3 pending for over 30 min, the oldest queued 2400 s ago", 3600},
      {"a young message", with([&](journal::Backlog& b) { b.channels.oldest_pending = now - 5min; }),
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.mails, metrics::MailProblem(c.backlog, now)) << c.name;
    EXPECT_EQ(c.messages, metrics::ChannelProblem(c.backlog, now)) << c.name;
    EXPECT_EQ(c.age, metrics::StuckAge(c.backlog, now)) << c.name;
  }
}

// promtool's verdict on `text`: empty when it finds nothing wrong.
std::string Promtool(const std::string& text) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir.File("metrics.txt"), text);
  // promtool reads the metrics on standard input. Its two output streams go to one file, so a
  // failure can show whatever it printed; the quotes keep a path with spaces in one piece.
  std::string command = "promtool check metrics < '" + dir.File("metrics.txt") + "' > '" + dir.File("out.txt") + "' 2>&1";
  // This is the raw wait status, not the exit code: on Linux a shell that cannot find promtool
  // exits with 127, which shows here as 127 x 256 = 32512. A missing promtool therefore fails the
  // test instead of passing it.
  int status = std::system(command.c_str());
  std::string out = testing_support::ReadFile(dir.File("out.txt"));
  return status == 0 ? std::string() : "exit " + std::to_string(status) + ": " + out;
}

TEST(MetricsText, PromtoolAcceptsItWithAndWithoutTheJournal) {
  metrics::Snapshot s;
  s.loop.passes = 3;
  s.loop.orders_seen = 7;
  s.loop.last_pass_end_wall = std::chrono::system_clock::time_point(1700000000s);
  // Each bucket holds only its own passes, while the rendered ones are cumulative as Prometheus
  // wants them. One pass each at index 0, 4 and 9 gives 1 at le="0.05", 2 at le="1", still 2 at
  // le="30" and 3 at +Inf, equal to the count.
  s.pass_buckets[0] = 1;
  s.pass_buckets[4] = 1;
  s.pass_buckets[9] = 1;
  s.pass_seconds = 61.5;
  s.http_by_status = {{200, 10}, {401, 2}, {503, 1}};
  journal::Counts counts;
  // The three numbers are pending, sent and failed, in that order. All six differ, so a swapped
  // status or kind would show in the text.
  counts.owner = {1, 2, 3};
  counts.supplier = {4, 5, 6};

  std::string with = metrics::Render(s, {true, counts, 1930.5, {{"outbox", 2}, {"polling loop", 1}}});
  EXPECT_EQ("", Promtool(with)) << with;
  // The newline ending each expected line pins the whole value: without it, a 3 would also match
  // 30.
  for (const char* line : {"order_notifier_passes_total 3\n", "order_notifier_orders_seen_total 7\n",
                           "order_notifier_pass_duration_seconds_bucket{le=\"0.05\"} 1\n",
                           "order_notifier_pass_duration_seconds_bucket{le=\"1\"} 2\n",
                           "order_notifier_pass_duration_seconds_bucket{le=\"30\"} 2\n",
                           "order_notifier_pass_duration_seconds_bucket{le=\"+Inf\"} 3\n",
                           "order_notifier_pass_duration_seconds_count 3\n",
                           "order_notifier_pass_duration_seconds_sum 61.5\n",
                           "order_notifier_last_pass_timestamp_seconds 1700000000\n",
                           "order_notifier_mails{kind=\"owner\",status=\"failed\"} 3\n",
                           "order_notifier_mails{kind=\"supplier\",status=\"pending\"} 4\n",
                           "order_notifier_database_up 1\n",
                           "# TYPE order_notifier_oldest_pending_mail_age_seconds gauge\n",
                           "order_notifier_oldest_pending_mail_age_seconds 1930.5\n",
                           "order_notifier_http_requests_total{status=\"401\"} 2\n",
                           "# TYPE order_notifier_task_failures_total counter\n",
                           "order_notifier_task_failures_total{task=\"outbox\"} 2\n",
                           "order_notifier_task_failures_total{task=\"polling loop\"} 1\n"})
    EXPECT_NE(std::string::npos, with.find(line)) << line << "\n" << with;

  // The chat channels' messages by type, every type shown; the mails' lines stay theirs.
  counts.channels = {{"wecom", {7, 8, 40}}, {"webhook", {0, 1, 0}}};
  // Only two types have counts here; the others must still appear with zeros, so that a series
  // exists before its first message.
  const std::string channels = metrics::Render(s, {true, counts, 0});
  EXPECT_EQ("", Promtool(channels)) << channels;
  for (const char* line : {"# TYPE order_notifier_channel_messages gauge\n",
                           "order_notifier_channel_messages{type=\"wecom\",status=\"pending\"} 7\n",
                           "order_notifier_channel_messages{type=\"wecom\",status=\"failed\"} 40\n",
                           "order_notifier_channel_messages{type=\"webhook\",status=\"sent\"} 1\n",
                           "order_notifier_channel_messages{type=\"dingtalk\",status=\"failed\"} 0\n",
                           "order_notifier_channel_messages{type=\"telegram\",status=\"sent\"} 0\n",
                           "order_notifier_channel_messages{type=\"feishu\",status=\"pending\"} 0\n",
                           "order_notifier_mails{kind=\"owner\",status=\"failed\"} 3\n"})
    EXPECT_NE(std::string::npos, channels.find(line)) << line << "\n" << channels;

  // Without counts the series are left out rather than shown as 0, which would read as a journal
  // with no failed mails.
  std::string without = metrics::Render(metrics::Snapshot{}, {false, std::nullopt, 0});
  EXPECT_EQ("", Promtool(without)) << without;
  EXPECT_EQ(std::string::npos, without.find("order_notifier_mails")) << "no journal, no mail series";
  EXPECT_EQ(std::string::npos, without.find("channel_messages")) << "no journal, no message series";
  EXPECT_EQ(std::string::npos, without.find("oldest_pending")) << "no journal, no mail series";
  EXPECT_NE(std::string::npos, without.find("order_notifier_database_up 0\n"));
  EXPECT_EQ(std::string::npos, without.find("task_failures")) << "no task failed";
}

TEST(MetricsCounters, PassesLandInTheirBucketAndAFailingJournalLeavesMailsOut) {
  metrics::Metrics counters;
  // The checks below compare with this first reading instead of assuming that the counters begin
  // at zero.
  metrics::Snapshot before = counters.Read();
  counters.PassStarted();
  // `pass_started` is set only while a pass runs: PassFinished clears it, as the next reading
  // shows.
  EXPECT_TRUE(counters.Loop().pass_started);
  counters.PassFinished(700ms, 4, true);
  metrics::Snapshot after = counters.Read();
  EXPECT_FALSE(after.loop.pass_started);
  EXPECT_EQ(before.loop.passes + 1, after.loop.passes);
  EXPECT_EQ(before.loop.orders_seen + 4, after.loop.orders_seen);
  EXPECT_EQ(before.pass_buckets[4] + 1, after.pass_buckets[4]) << "0.7 s goes to le=1";

  // Every call runs the provider afresh, so the setter's latest function is the one asked.
  auto mail_counts = [&counters] { return testing_support::RunTask(counters.MailCounts()); };
  // An error from the journal becomes nullopt, the same value that makes Render leave out the mail
  // series.
  counters.SetMailCounts([]() -> net::awaitable<utils::Result<journal::Counts>> {
    co_return utils::Error{"database is locked", nullptr};
  });
  EXPECT_EQ(std::nullopt, mail_counts());
  counters.SetMailCounts([]() -> net::awaitable<utils::Result<journal::Counts>> {
    co_return journal::Counts{{1, 0, 0}, {0, 0, 2}};
  });
  ASSERT_TRUE(mail_counts());
  EXPECT_EQ(2, mail_counts()->supplier.failed);
  // An empty function takes the provider away again; asking then gives nullopt instead of calling
  // nothing, which for a std::function would throw.
  counters.SetMailCounts({});
  EXPECT_EQ(std::nullopt, mail_counts());
}

}  // namespace
