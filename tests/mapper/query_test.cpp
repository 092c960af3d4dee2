// Statements and their rows on a real server: bound values stay data, every column
// reads as the field type it is scanned into, and what cannot be read is an error
// naming the column.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "config/config.hpp"
#include "mapper/mapper.hpp"
#include "support/coroutine.hpp"
#include "support/db_test.hpp"
#include "support/settings.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"
#include "utils/money.hpp"

namespace {

using testing_support::ShopDb;

// Runs a call of the mapper to its end.
template <class T>
T Await(net::awaitable<T> call) {
  // An awaitable can only be moved, never copied, and it runs once, so the call is handed over
  // whole. The function blocks until the coroutine has finished, which lets the tests read as
  // plain sequential code.
  return testing_support::RunTask(std::move(call));
}

// Covers both defaults of the parser: a missing port becomes 3306 and a missing or empty host
// becomes 127.0.0.1. IPv6 hosts lose their brackets, and a bare "::1" is taken as a host alone
// although it contains colons.
TEST(ServerName, HostAndPort) {
  struct Case {
    const char* servername;
    std::string host;
    unsigned int port;
  };
  std::vector<Case> cases = {
      {"localhost:3306", "localhost", 3306},
      {"db.example.org:3307", "db.example.org", 3307},
      {"db.example.org", "db.example.org", 3306},
      {"", "127.0.0.1", 3306},
      {":3310", "127.0.0.1", 3310},
      {"10.0.0.5:65535", "10.0.0.5", 65535},
      {"[::1]:3307", "::1", 3307},
      {"[fe80::1]", "fe80::1", 3306},
      {"::1", "::1", 3306},
  };
  for (const auto& c : cases) {
    utils::Result<mapper::ServerAddress> a = mapper::ParseServerName(c.servername);
    ASSERT_TRUE(a) << c.servername << ": " << a.error().text;
    EXPECT_EQ(c.host, a->host) << c.servername;
    EXPECT_EQ(c.port, a->port) << c.servername;
  }
  // Each of these must be refused rather than defaulted: a colon promises a port, so "host:" is
  // not the same as "host". Ports 0 and 65536 lie just outside the accepted range, whose upper end
  // 65535 is among the good cases above.
  for (const char* bad : {"host:", "host:0", "host:65536", "host:33o6", "[::1", "[::1]3306", "[::1]:x"}) {
    utils::Result<mapper::ServerAddress> a = mapper::ParseServerName(bad);
    ASSERT_FALSE(a) << bad;
    // rfind with position 0 can only match at the start, so a result of 0 means the message begins
    // with the quoted input. Whatever the parser adds after it as the reason is left open here.
    EXPECT_EQ(0u, a.error().text.rfind("invalid server address \"" + std::string(bad) + "\"", 0)) << a.error().text;
  }
}

// Gives each test its own shop database and a mapper::Database opened on it. Tests write fixtures
// and check stored state through shop_, and run the statements under test through db_, so the two
// sides do not share the code being tested.
class QueryTest : public testing_support::DbTest {
 protected:
  void SetUp() override {
    // The order matters: the shop database must exist before its connection data can be taken, and
    // the settings must name it before Init2 opens the pool. db_ was built with the settings
    // object already, but it connects only here.
    shop_ = std::make_unique<ShopDb>();
    config::Config c = testing_support::Settings().Current();
    c.database = shop_->DatabaseConfig(2, 2);
    testing_support::UseSettings(c);
    auto opened = Await(db_.Init2());
    ASSERT_TRUE(opened) << opened.error().text;
  }
  // Closes the pool while shop_ still exists. The last test has closed it already by the time this
  // runs, so Close must accept a second call.
  void TearDown() override { db_.Close(); }

  // The first row of `statement`, or a failure naming the error.
  std::unique_ptr<mapper::Rows> FirstRow(std::string_view statement, std::vector<mapper::Value> values = {}) {
    auto result = Await(db_.Query(std::string(statement), std::move(values)));
    EXPECT_TRUE(result) << statement << ": " << result.error().text;
    // A fatal assertion needs a function returning void, so the failure is recorded above and
    // nullptr tells the caller to stop. That is why the callers check the pointer with ASSERT_TRUE
    // before they scan from it.
    if (!result) return nullptr;
    EXPECT_TRUE((*result)->Next()) << statement;
    return std::move(*result);
  }

  // Members are destroyed in reverse order, so db_ goes before the shop database it is connected
  // to. Keep shop_ declared first.
  std::unique_ptr<ShopDb> shop_;
  mapper::Database db_{testing_support::Settings()};
};

TEST_F(QueryTest, BoundValuesStayData) {
  // The text with a NUL byte is built with its length of 8, because construction from a plain
  // literal would stop after "nul". It shows that values travel by length and not as C strings;
  // the empty text covers the other end.
  const std::vector<std::string> texts = {
      "it's", "back\\slash", "what?", "?", "' or '1'='1", "\"; drop table goods; --", std::string("nul\0byte", 8),
      "五月 🍵 utf8mb4", ""};
  for (const auto& text : texts) {
    // The server's length() counts bytes, as std::string::size() does, so the two agree for the
    // multi-byte text as well. Asking for it separately shows that the server received the whole
    // value, not merely that it came back the same.
    auto rows = FirstRow("select ?, length(?)", {text, text});
    ASSERT_TRUE(rows);
    std::string back;
    int64_t length = 0;
    EXPECT_TRUE(rows->ScanText(0, back));
    EXPECT_TRUE(rows->ScanInt(1, length));
    EXPECT_EQ(text, back);
    EXPECT_EQ(static_cast<int64_t>(text.size()), length) << text;
  }
  // Stored and compared as data too.
  shop_->Exec("insert into supplier_account (id, name) values (1, 'plain')");
  // The single supplier row takes each text in turn. It is read back through shop_ and then found
  // again by the same bound text, so a value altered on the way in cannot be hidden by the same
  // alteration on the way out.
  for (const auto& text : texts) {
    auto update =
        Await(db_.Query("update supplier_account set notify_email=? where id=?", {text, int64_t{1}}));
    ASSERT_TRUE(update) << update.error().text;
    // An UPDATE yields no rows, so Next is false at once although the statement succeeded.
    EXPECT_FALSE((*update)->Next());
    update->reset();
    EXPECT_EQ(text, shop_->QueryValue("select notify_email from supplier_account where id = 1"));
    auto match = Await(db_.Query("select count(*) from supplier_account where notify_email = ?", {text}));
    ASSERT_TRUE(match);
    int64_t n = 0;
    ASSERT_TRUE((*match)->Next());
    EXPECT_TRUE((*match)->ScanInt(0, n));
    EXPECT_EQ(1, n) << text;
  }
  // Were the value pasted into the statement, the condition would become name = '' or '1'='1' and
  // count the one supplier row. Bound as data it matches no name, so the count is 0.
  auto injected =
      Await(db_.Query("select count(*) from supplier_account where name = ?", {std::string("' or '1'='1")}));
  ASSERT_TRUE(injected);
  // Starts at -1 because 0 is the expected answer: a scan that reported success without storing
  // anything would otherwise go unnoticed.
  int64_t n = -1;
  ASSERT_TRUE((*injected)->Next());
  EXPECT_TRUE((*injected)->ScanInt(0, n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(0, shop_->QueryInt("select count(*) from goods"));  // still there
}

TEST_F(QueryTest, NullAndIntegerValuesBind) {
  // std::monostate is the bound form of NULL, which the server confirms through "? is null"
  // returning 1. The two int64 limits would show any detour through a narrower or a floating point
  // type, since a double cannot hold 9223372036854775807 exactly.
  auto rows = FirstRow("select ?, ?, ?, ? is null", {int64_t{-42}, std::numeric_limits<int64_t>::max(),
                                                       std::numeric_limits<int64_t>::min(), std::monostate{}});
  ASSERT_TRUE(rows);
  int64_t a = 0, b = 0, c = 0, is_null = 0;
  EXPECT_TRUE(rows->ScanInt(0, a));
  EXPECT_TRUE(rows->ScanInt(1, b));
  EXPECT_TRUE(rows->ScanInt(2, c));
  EXPECT_TRUE(rows->ScanInt(3, is_null));
  EXPECT_EQ(-42, a);
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), b);
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), c);
  EXPECT_EQ(1, is_null);
  // A NULL compared with anything matches nothing.
  shop_->Exec("insert into goods (id) values (1)");
  auto none = Await(db_.Query("select id from goods where id > ?", {std::monostate{}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->Next());
  // Next returns false both at the end of the rows and after a failure. Err tells them apart: it
  // converts to true when reading ended without an error.
  EXPECT_TRUE((*none)->Err());
}

TEST_F(QueryTest, AStatementWithoutValuesIsSentAsItIs) {
  auto rows = FirstRow("select 'what?' as q");
  ASSERT_TRUE(rows);
  std::string q;
  EXPECT_TRUE(rows->ScanText(0, q));
  EXPECT_EQ("what?", q);
  // Only one statement per call: no second statement rides along.
  auto two = Await(db_.Query("select 1; select 2"));
  EXPECT_FALSE(two);
}

// Each column read with each protocol: with bound values (prepared by the server, rows
// in binary form) and without (text).
TEST_F(QueryTest, ColumnsScanIntoTheirFieldTypes) {
  // The three rows spread the awkward values: an amount that no float holds exactly, a NULL text,
  // a negative integer, and a text of 3000 three-byte characters.
  shop_->Exec(
      "insert into `order` (id, substation_id, goods_id, customer_id, amount, buy_number, buy_params, "
      "is_docking_site, callback_order_id, callback_error_msg) values "
      "(1, 0, 7, 99, 1234567.89, 2, '[{\"key\":\"k\"}]', 1, '', NULL), "
      "(2, 3, 8, 100, 0.10, 1, '', 2, 'UP-1', 'x'), "
      "(3, -5, 9, 101, -12.50, 1, repeat('长', 3000), 0, '', '')");
  for (bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared" : "text");
    // The bound "id > 0" matches all three rows, so it changes nothing in the result. It is there
    // to choose the prepared protocol, and the same checks then hold for both.
    auto result = prepared
                      ? Await(db_.Query("select id, substation_id, amount, buy_params, callback_error_msg "
                                        "from `order` where id > ? order by id",
                                        {int64_t{0}}))
                      : Await(db_.Query("select id, substation_id, amount, buy_params, callback_error_msg "
                                        "from `order` order by id"));
    ASSERT_TRUE(result);
    mapper::Rows& rows = **result;

    ASSERT_TRUE(rows.Next());
    float amount = 0;
    EXPECT_TRUE(rows.ScanFloat(2, amount));
    EXPECT_EQ(1234567.875f, amount);  // the nearest float to 1234567.89
    std::string text;
    EXPECT_TRUE(rows.ScanText(3, text));
    EXPECT_EQ("[{\"key\":\"k\"}]", text);
    auto null_error = rows.ScanText(4, text);
    ASSERT_FALSE(null_error);
    EXPECT_EQ("scan error on column index 4, name \"callback_error_msg\": converting NULL to string is unsupported",
              null_error.error().text);
    // Starts at 5 so that the stored 0 is visible. A column value of 0 must arrive as a present 0
    // and not as an empty optional.
    std::optional<int64_t> maybe = 5;
    EXPECT_TRUE(rows.ScanNullableInt(1, maybe));
    EXPECT_EQ(0, maybe);
    // The old content has to be overwritten: a NULL resets the optional, so a variable reused from
    // row to row cannot keep the text of the previous one.
    std::optional<std::string> maybe_text = "stale";
    EXPECT_TRUE(rows.ScanNullableText(4, maybe_text));
    EXPECT_EQ(std::nullopt, maybe_text);

    ASSERT_TRUE(rows.Next());
    EXPECT_TRUE(rows.ScanFloat(2, amount));
    EXPECT_EQ(0.1f, amount);
    EXPECT_TRUE(rows.ScanNullableText(4, maybe_text));
    EXPECT_EQ("x", maybe_text);
    int64_t number = 0;
    auto not_int = rows.ScanInt(2, number);  // "0.10"
    ASSERT_FALSE(not_int);
    EXPECT_NE(std::string::npos, not_int.error().text.find("name \"amount\"")) << not_int.error().text;
    EXPECT_TRUE(rows.ScanText(0, text));  // an integer read as text
    EXPECT_EQ("2", text);

    ASSERT_TRUE(rows.Next());
    EXPECT_TRUE(rows.ScanInt(1, number));
    EXPECT_EQ(-5, number);
    EXPECT_TRUE(rows.ScanFloat(2, amount));
    EXPECT_EQ(-12.5f, amount);
    EXPECT_TRUE(rows.ScanText(3, text));  // longer than any first guess of its size
    // 3000 characters of three UTF-8 bytes each make 9000 bytes. A buffer of fixed size would cut
    // the text short here.
    EXPECT_EQ(9000u, text.size());
    EXPECT_EQ(0u, text.rfind("长长长", 0));
    auto not_float = rows.ScanFloat(3, amount);
    EXPECT_FALSE(not_float);

    EXPECT_FALSE(rows.Next());
    EXPECT_TRUE(rows.Err());
  }
}

// FLOAT and DOUBLE keep every digit of their value: the client's text of a FLOAT has
// only 6 significant digits (12345.67 read as 12345.7).
TEST_F(QueryTest, FloatingPointColumnsKeepTheirWholeValue) {
  // The set-up helper takes several statements in one string, which Query refuses. Row 6 has no
  // entry in the table below; it is checked by itself after the loop.
  shop_->Exec(
      "create table amounts (id int primary key, f float, d double, m decimal(12,2)); "
      "insert into amounts values (1, 12345.67, 12345.67, 12345.67), (2, 1234567.89, 1234567.89, "
      "1234567.89), "
      "(3, 0.1, 0.1, 0.10), (4, -12.5, -12.5, -12.50), (5, 3, 3, 3.00), (6, 0, 1e300, 0)");
  struct Row {
    float f, d, m;
    const char* f_text;
    const char* d_text;
  };
  // The FLOAT nearest to 1234567.89 is 1234567.875, because floats of that size are 0.125 apart.
  // The shortest text that still identifies it is "1234567.9", while a DOUBLE has enough digits to
  // give back "1234567.89".
  const Row expected[] = {
      {12345.67f, 12345.67f, 12345.67f, "12345.67", "12345.67"},
      {1234567.89f, 1234567.89f, 1234567.89f, "1234567.9", "1234567.89"},
      {0.1f, 0.1f, 0.1f, "0.1", "0.1"},
      {-12.5f, -12.5f, -12.5f, "-12.5", "-12.5"},
      {3.0f, 3.0f, 3.0f, "3", "3"},
  };
  auto result = Await(db_.Query("select f, d, m from amounts where id > ? order by id", {int64_t{0}}));
  ASSERT_TRUE(result) << result.error().text;
  for (const Row& row : expected) {
    SCOPED_TRACE(row.f_text);
    ASSERT_TRUE((*result)->Next());
    float f = 0, d = 0, m = 0;
    EXPECT_TRUE((*result)->ScanFloat(0, f));
    EXPECT_TRUE((*result)->ScanFloat(1, d));
    EXPECT_TRUE((*result)->ScanFloat(2, m));
    EXPECT_EQ(row.f, f);
    EXPECT_EQ(row.d, d);
    EXPECT_EQ(row.m, m);
    std::string text;
    EXPECT_TRUE((*result)->ScanText(0, text));
    EXPECT_EQ(row.f_text, text);
    EXPECT_TRUE((*result)->ScanText(1, text));
    EXPECT_EQ(row.d_text, text);
  }
  ASSERT_TRUE((*result)->Next());
  int64_t whole = -1;
  EXPECT_TRUE((*result)->ScanInt(0, whole));  // a FLOAT 0 reads as the integer 0
  EXPECT_EQ(0, whole);
  float f = 0;
  // 1e300 is an ordinary DOUBLE but far above the largest float, about 3.4e38. The scan must
  // report this instead of storing infinity.
  auto too_big = (*result)->ScanFloat(1, f);
  ASSERT_FALSE(too_big);
  EXPECT_EQ("scan error on column index 1, name \"d\": converting \"1e+300\" to float32: value out of range",
            too_big.error().text);
  EXPECT_FALSE((*result)->Next());
  EXPECT_TRUE((*result)->Err());
}

// The exact hundredths of every column type an amount may have, in both protocols: a
// DECIMAL as the server writes it, a FLOAT or DOUBLE from its shortest exact form (the
// prepared statements that the reads use), a NULL as none, a text that is no number as
// an error naming the column.
TEST_F(QueryTest, HundredthsAreTheColumnsDecimalExactly) {
  shop_->Exec(
      "create table amounts (id int primary key, m decimal(10,2), w decimal(20,2), f float, d double, "
      "i bigint, t varchar(20)); "
      "insert into amounts values (1, 1234567.89, 123456789012345.67, 1234567.89, 1234567.89, 12, '0.125'), "
      "(2, 99999999.99, 999999999999999999.99, 0.1, 99999999.99, -3, 'x'), "
      "(3, NULL, NULL, NULL, NULL, NULL, NULL)");
  struct Row {
    std::optional<int64_t> m, w, f, d, i, t;
  };
  // A FLOAT of 1234567.89 has the shortest form 1234567.9 and so gives 123456790, one more than
  // the DECIMAL. 0.125 is 12.5 hundredths and rounds to 13. The large DECIMAL would need twenty
  // nines, beyond int64, and is expected as utils::kMaxHundredths. The last nullopt of the second
  // row is never compared, as that scan fails.
  const Row expected[] = {
      {123456789, 12345678901234567, 123456790, 123456789, 1200, 13},
      {9999999999, utils::kMaxHundredths, 10, 9999999999, -300, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared" : "text");
    auto result =
        prepared
            ? Await(db_.Query("select m, w, f, d, i, t from amounts where id > ? order by id", {int64_t{0}}))
            : Await(db_.Query("select m, w, f, d, i, t from amounts order by id"));
    ASSERT_TRUE(result) << result.error().text;
    for (const Row& row : expected) {
      ASSERT_TRUE((*result)->Next());
      std::optional<int64_t> m, w, f, d, i;
      EXPECT_TRUE((*result)->ScanNullableHundredths(0, m));
      EXPECT_TRUE((*result)->ScanNullableHundredths(1, w));
      EXPECT_TRUE((*result)->ScanNullableHundredths(2, f));
      EXPECT_TRUE((*result)->ScanNullableHundredths(3, d));
      EXPECT_TRUE((*result)->ScanNullableHundredths(4, i));
      EXPECT_EQ(row.m, m);
      EXPECT_EQ(row.w, w);
      if (prepared) {
        EXPECT_EQ(row.f, f);  // the text protocol's FLOAT has 6 digits only
      }
      EXPECT_EQ(row.d, d);
      EXPECT_EQ(row.i, i);
      // Starts at -1 so that the NULL of the third row is seen to clear it.
      std::optional<int64_t> t = -1;
      utils::Result<void> scanned = (*result)->ScanNullableHundredths(5, t);
      // Picks the row whose text is "x" by address, which works because the loop variable is a
      // reference into the array. Taking the rows by value would make this branch unreachable.
      if (&row == &expected[1]) {
        ASSERT_FALSE(scanned);
        EXPECT_EQ("scan error on column index 5, name \"t\": converting \"x\" to hundredths: invalid syntax",
                  scanned.error().text);
      } else {
        EXPECT_TRUE(scanned);
        EXPECT_EQ(row.t, t);
      }
    }
    EXPECT_FALSE((*result)->Next());
  }
}

TEST_F(QueryTest, ValuesThatDoNotConvertAreScanErrors) {
  struct Case {
    const char* expression;
    bool int_ok, float_ok, nullable_ok;
  };
  // 18446744073709551615 is 2^64-1: too big for int64, fine as a float. Neither trailing letters
  // nor a leading space are tolerated. The nullable scan differs from the plain one in the NULL
  // case only; it is no more lenient about bad numbers.
  std::vector<Case> cases = {
      {"cast(18446744073709551615 as unsigned)", false, true, false},  // above int64
      {"'12abc'", false, false, false},
      {"' 12'", false, false, false},
      {"NULL", false, false, true},
      {"'-9223372036854775808'", true, true, true},
      {"'1e39'", false, false, false},  // beyond float
  };
  for (const auto& c : cases) {
    for (bool prepared : {true, false}) {
      std::string statement = std::string("select ") + c.expression + " as v";
      std::vector<mapper::Value> values;
      if (prepared) {
        // The condition compares the bound 1 with 1, so the one row stays and the expression is
        // untouched. Its only effect is that the statement carries a value and takes the prepared
        // path.
        statement += " from dual where ? = 1";
        values.emplace_back(int64_t{1});
      }
      auto rows = FirstRow(statement, values);
      ASSERT_TRUE(rows);
      int64_t i = 0;
      float f = 0;
      std::optional<int64_t> n;
      EXPECT_EQ(c.int_ok, rows->ScanInt(0, i).has_value()) << statement;
      EXPECT_EQ(c.float_ok, rows->ScanFloat(0, f).has_value()) << statement;
      EXPECT_EQ(c.nullable_ok, rows->ScanNullableInt(0, n).has_value()) << statement;
      if (auto scanned = rows->ScanInt(0, i); !scanned) {
        EXPECT_EQ(0u, scanned.error().text.rfind("scan error on column index 0, name \"v\": ", 0))
            << scanned.error().text;
      }
    }
  }
}

// A conditional write learns from the changed rows whether it applied, and a caller
// that retries a lost race (1213) from the server's error number.
TEST_F(QueryTest, WritesReportChangedRowsAndFailuresTheServersCode) {
  shop_->Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT NOT NULL)");
  struct Case {
    const char* statement;
    std::vector<mapper::Value> values;
    int64_t changed;
  };
  // The cases run in this order on one table and build on each other: three rows are inserted, ids
  // 1 and 2 are updated, and id 3 is deleted last. Setting v to itself finds a row but changes
  // none, so Affected counts changed rows, not matched ones. Reads report 0 however many rows they
  // return.
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (1, 0), (2, 0), (3, 0)", {}, 3},
      {"UPDATE t SET v = v + 1 WHERE id <= ?", {int64_t{2}}, 2},
      {"UPDATE t SET v = v + 1 WHERE id > 5", {}, 0},
      {"UPDATE t SET v = v WHERE id = ?", {int64_t{1}}, 0},  // matched, not changed
      {"DELETE FROM t WHERE id = ?", {int64_t{3}}, 1},
      {"SELECT id FROM t", {}, 0},
      {"SELECT id FROM t WHERE id = ?", {int64_t{1}}, 0},
  };
  for (const auto& c : cases) {
    auto result = Await(db_.Query(c.statement, c.values));
    ASSERT_TRUE(result) << c.statement << ": " << result.error().text;
    EXPECT_EQ(c.changed, (*result)->Affected()) << c.statement;
  }

  struct Failure {
    const char* statement;
    std::vector<mapper::Value> values;
    unsigned int code;
  };
  // 1062 is MySQL's number for a duplicate key and 1146 the one for a missing table. Row 1 is
  // still there after the cases above, so inserting it again must collide. Each failure is
  // provoked without and with a bound value, since the error reaches the client by a different
  // path.
  const std::vector<Failure> failures = {
      {"INSERT INTO t VALUES (1, 0)", {}, 1062},
      {"INSERT INTO t VALUES (?, 0)", {int64_t{1}}, 1062},
      {"UPDATE nowhere SET v = 1", {}, 1146},
      {"UPDATE nowhere SET v = ?", {int64_t{1}}, 1146},
  };
  for (const auto& f : failures) {
    auto result = Await(db_.Query(f.statement, f.values));
    ASSERT_FALSE(result) << f.statement;
    EXPECT_EQ(f.code, result.error().code) << f.statement << ": " << result.error().text;
  }
  // The pool's own failures are no server's.
  db_.Close();
  auto closed = Await(db_.Query("SELECT 1"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(0u, closed.error().code) << closed.error().text;
}

}  // namespace
