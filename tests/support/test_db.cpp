// A private shop database on the test MariaDB server, reached directly through
// Connector/C so that tests of the service's own pool do not depend on it.
#include "test_db.hpp"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <random>
#include <stdexcept>

namespace testing_support {
namespace {

// Gives each ShopDb object a database and login of its own, both dropped again when the object
// goes. The constructor takes the server from the environment, connects as its test user and runs
// the setup statements. That one connection then serves the whole object: Exec and QueryValue each
// hold the mutex for a complete exchange and read every result, which leaves the connection ready
// for the next statement. The counting methods build on QueryValue, while the configuration
// methods only format the stored names and never touch the connection.
std::string RandomSuffix() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 8; ++i) out += kChars[gen() % (sizeof kChars - 1)];
  return out;
}

// Escaping can double every byte and adds a terminating NUL, hence the buffer of 2n+1. For the
// three bytes a'b that is 7, of which 4 are kept when the quote gains a backslash.
std::string SqlQuote(st_mysql* conn, const std::string& text) {
  std::string out(text.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(conn, out.data(), text.data(), text.size());
  out.resize(n);
  return "'" + out + "'";
}

}  // namespace

std::string ShopSchemaSql() {
  // Read at the first call and kept for the whole process, so later databases reuse the text.
  static const std::string schema = ReadFile(std::string(ON_SOURCE_DIR) + "/tests/support/shop_schema.sql");
  if (schema.empty()) throw std::runtime_error("tests/support/shop_schema.sql is missing or empty");
  return schema;
}

ShopDb::ShopDb() {
  auto server = TestDbFromEnv();
  if (!server) throw std::runtime_error("no test database server (ON_TEST_DB_HOST/PORT unset)");
  server_ = *server;
  // The process id separates test processes, the counter separates objects within one, and the
  // random part guards against a process id that comes round again.
  static std::atomic<int> counter{0};
  std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + RandomSuffix();
  name_ = "shop_" + suffix;
  user_ = "u_" + suffix;
  password_ = "pw" + RandomSuffix();

  conn_ = mysql_init(nullptr);
  if (!conn_) throw std::runtime_error("mysql_init failed");
  unsigned int timeout = 10;
  mysql_optionsv(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // The variable can be reused because the library copies the option's value during the call; the
  // connect timeout stays 10 seconds.
  timeout = 60;
  mysql_optionsv(conn_, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(conn_, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_optionsv(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Without this the client library would take a host of "localhost" to mean the Unix socket and
  // ignore the port.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(conn_, MYSQL_OPT_PROTOCOL, &protocol);
  // No database is selected, since it does not exist yet. The multi-statement flag lets Exec send
  // the whole schema script in one call.
  if (!mysql_real_connect(conn_, server_.host.c_str(), server_.user.c_str(), server_.password.c_str(), nullptr,
                          static_cast<unsigned int>(server_.port), nullptr, CLIENT_MULTI_STATEMENTS)) {
    // The message lives in the connection handle, so it is copied before the handle is closed.
    std::string error = mysql_error(conn_);
    mysql_close(conn_);
    conn_ = nullptr;
    throw std::runtime_error("connecting to the test database server: " + error);
  }
  try {
    Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
    // The schema names no database, so this must come before it; the session also stays here for
    // all later statements.
    Exec("USE `" + name_ + "`");
    Exec(ShopSchemaSql());
    Exec("CREATE USER '" + user_ + "'@'%' IDENTIFIED BY " + SqlQuote(conn_, password_));
    Exec("GRANT ALL PRIVILEGES ON `" + name_ + "`.* TO '" + user_ + "'@'%'");
  } catch (...) {
    // A constructor that throws gets no destructor call, so the cleanup happens here. IF EXISTS
    // covers a failure at any of the steps, and the inner catch keeps a failed cleanup from
    // replacing the error rethrown below.
    try {
      Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
      Exec("DROP USER IF EXISTS '" + user_ + "'@'%'");
    } catch (...) {
    }
    mysql_close(conn_);
    conn_ = nullptr;
    throw;
  }
  try {
    Exec("SET GLOBAL userstat = 1");  // for SelectCount; harmless when refused
  } catch (...) {
  }
}

ShopDb::~ShopDb() {
  if (!conn_) return;
  // An exception leaving a destructor would end the test process.
  try {
    Exec("DROP USER IF EXISTS '" + user_ + "'@'%'");
    Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (...) {
    // The server goes away with the test run anyway.
  }
  mysql_close(conn_);
}

std::string ShopDb::ServerName() const { return server_.host + ":" + std::to_string(server_.port); }

// The values go in without JSON escaping: the generated names and password hold only lowercase
// letters, digits and underscores.
std::string ShopDb::SaveDatabaseBody() const {
  return R"({"servername":")" + ServerName() + R"(","username":")" + user_ + R"(","password":")" + password_ +
         R"(","dbname":")" + name_ + R"("})";
}

void ShopDb::Exec(const std::string& sql) {
  std::lock_guard lock(mutex_);
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    throw std::runtime_error("test database: " + std::string(mysql_error(conn_)) + " in: " + sql);
  }
  // Drain every result (several statements may have been sent at once).
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(conn_)) mysql_free_result(res);
    // 0 means another result follows, -1 that none is left, and a positive value that a later
    // statement failed. Stopping before -1 on success would make the next query fail as out of
    // sync.
    int next = mysql_next_result(conn_);
    if (next == -1) break;
    if (next > 0) throw std::runtime_error("test database: " + std::string(mysql_error(conn_)) + " in: " + sql);
  }
}

std::optional<std::string> ShopDb::QueryValue(const std::string& sql) {
  std::lock_guard lock(mutex_);
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    throw std::runtime_error("test database: " + std::string(mysql_error(conn_)) + " in: " + sql);
  }
  MYSQL_RES* res = mysql_store_result(conn_);
  if (!res) {
    // A result set that could not be read (a lost connection, a timeout) says why; only a
    // statement that has none says so.
    const std::string why =
        mysql_errno(conn_) != 0 ? std::string(mysql_error(conn_)) : "statement returned no result set";
    throw std::runtime_error("test database: " + why + " in: " + sql);
  }
  std::optional<std::string> value;
  if (MYSQL_ROW row = mysql_fetch_row(res); row && mysql_num_fields(res) > 0 && row[0]) {
    // Copies the bytes by their reported length, before the result that owns them is freed.
    value.emplace(row[0], mysql_fetch_lengths(res)[0]);
  }
  mysql_free_result(res);
  while (mysql_next_result(conn_) == 0) {
    if (MYSQL_RES* extra = mysql_store_result(conn_)) mysql_free_result(extra);
  }
  return value;
}

int64_t ShopDb::QueryInt(const std::string& sql) {
  auto value = QueryValue(sql);
  if (!value) throw std::runtime_error("test database: no value from: " + sql);
  int64_t out = 0;
  // The whole text must be a number: "12.50" stops at the dot and throws, as does a value too
  // large for 64 bits.
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), out);
  if (ec != std::errc{} || end != value->data() + value->size()) {
    throw std::runtime_error("test database: not an integer: " + *value + " from: " + sql);
  }
  return out;
}

config::Database ShopDb::DatabaseConfig(int64_t maxopen, int64_t maxidle) const {
  config::Database db;
  db.servername = ServerName();
  db.username = user_;
  db.password = password_;
  db.dbname = name_;
  db.maxopen = maxopen;
  db.maxidle = maxidle;
  return db;
}

std::string ShopDb::DatabaseYaml(int64_t maxopen, int64_t maxidle) const {
  config::Config c;
  c.database = DatabaseConfig(maxopen, maxidle);
  std::string all = config::EncodeYaml(c);
  auto begin = all.find("database:\n");
  // Cuts the block out of a fully encoded configuration, which relies on the encoder writing email
  // straight after database. The match starts at the line break before email, and the extra 1
  // below keeps that break as the block's end.
  auto end = all.find("\nemail:\n");
  return all.substr(begin, end + 1 - begin);
}

std::string ShopDb::ConfigYaml(int64_t maxopen, int64_t maxidle) const {
  config::Config c;
  // Defaults go in first, so that the database block assigned next replaces theirs, zero limits
  // included.
  config::ApplyDefaults(c);
  c.database = DatabaseConfig(maxopen, maxidle);
  return config::EncodeYaml(c);
}

int64_t ShopDb::SessionCount() {
  // This object's own connection logs in as the server's test user and is therefore not counted.
  return QueryInt("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + user_ + "'");
}

int64_t ShopDb::SelectCount() {
  auto value =
      QueryValue("SELECT SELECT_COMMANDS FROM information_schema.USER_STATISTICS WHERE USER = '" + user_ + "'");
  // A login without a statistics row counts as 0.
  return value ? std::stoll(*value) : 0;
}

}  // namespace testing_support
