// The mail sender end to end against the scripted SMTP server.
#include <gtest/gtest.h>

#include <future>

#include "support/smtp_server.hpp"
#include "utils/mail.hpp"
#include "utils/smtp.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::SmtpServer;
using testing_support::SmtpServerOptions;

// Runs one coroutine to its end on an io_context of its own. run() returns once the spawned task
// has nothing left pending, so get() finds the result ready and rethrows an exception the task
// ended with.
template <class T>
T RunTask(net::awaitable<T> task) {
  net::io_context io;
  auto future = net::co_spawn(io, std::move(task), net::use_future);
  io.run();
  return future.get();
}

TEST(SendEmail2, DeliversToTheSendersOwnAddress) {
  SmtpServer server;
  utils::TestEmailModel model{"127.0.0.1", server.port(), "", "", "owner@example.com"};
  auto error = RunTask(utils::SendEmail2(model, "测试邮件", "这是一封测试邮件"));
  ASSERT_FALSE(error) << error->text;
  ASSERT_EQ(1u, server.Mails().size());
  auto mail = server.Mails()[0];
  // The model holds one address, which must come out as both the sender and the recipient.
  EXPECT_EQ("<owner@example.com> BODY=8BITMIME", mail.mail_from);
  EXPECT_EQ("<owner@example.com>", mail.rcpt_to);
  EXPECT_EQ("测试邮件", mail.Subject());
  EXPECT_EQ("这是一封测试邮件", mail.Body());
}

}  // namespace
