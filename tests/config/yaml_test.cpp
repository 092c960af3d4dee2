// The config.yaml text: the writer's layout and quoting, the reader's rules, and that
// every written text reads back unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace {

using config::Config;

// Empty texts are written as two double quotes, because a key with nothing after it reads as null
// and would leave the field as it was. The text ends with a line break, so a further block such as
// the journal's can be appended to it directly.
const char* const kDefaultFile =
    "server:\n"
    "    port: 8764\n"
    "database:\n"
    "    servername: localhost:3306\n"
    "    username: \"\"\n"
    "    password: \"\"\n"
    "    dbname: \"\"\n"
    "    maxopen: 0\n"
    "    maxidle: 0\n"
    "email:\n"
    "    host: smtp.qq.com\n"
    "    port: 465\n"
    "    username: \"\"\n"
    "    password: \"\"\n"
    "    from: \"\"\n"
    "notify:\n"
    "    sysOpen: false\n"
    "    zhanzhangOpen: false\n"
    "    zhanzhangEmail: \"\"\n"
    "    supplierOpen: false\n"
    "    sleep: 30\n"
    "    zhanzhangNotifyType: 3\n"
    "admin:\n"
    "    password: b48ff7a87492e51fbd7e6cc3af072118\n";

// The whole text is compared byte for byte, so a changed indentation, a moved field or an extra
// block for unset journal or channel settings fails here.
TEST(YamlWriter, DefaultsGiveTheTwentyFourLineFile) {
  Config c;
  config::ApplyDefaults(c);
  EXPECT_EQ(config::EncodeYaml(c), kDefaultFile);
}

// ApplyDefaults is not called: the printed values come from the assignments alone. They cover what
// the default text lacks, namely negative numbers, true, and plain texts with a colon, an @ or
// angle brackets inside.
TEST(YamlWriter, EveryFieldInOrderWithNegativeNumbersAndTrue) {
  Config c;
  c.server.port = -1;
  // The values are given by position and all differ, so two swapped fields would show: 5 must come
  // out as maxopen and -2 as maxidle.
  c.database = {"db:3307", "u", "p", "shop", 5, -2};
  c.email = {"mail.example.com", 587, "me", "pw", "Me <me@example.com>"};
  c.notify = {true, true, "boss@example.com", true, 60, 1};
  c.admin.password = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(config::EncodeYaml(c),
            "server:\n    port: -1\n"
            "database:\n    servername: db:3307\n    username: u\n    password: p\n    dbname: shop\n"
            "    maxopen: 5\n    maxidle: -2\n"
            "email:\n    host: mail.example.com\n    port: 587\n    username: me\n    password: pw\n"
            "    from: Me <me@example.com>\n"
            "notify:\n    sysOpen: true\n    zhanzhangOpen: true\n    zhanzhangEmail: boss@example.com\n"
            "    supplierOpen: true\n    sleep: 60\n    zhanzhangNotifyType: 1\n"
            "admin:\n    password: 0123456789abcdef0123456789abcdef\n");
}

// The journal block's key and revision of the shared settings are written only when set,
// so that a journal block written before them stays as it was.
TEST(YamlWriter, TheSharedSettingsKeyAndRevisionOnlyWhenSet) {
  struct Case {
    std::string name;
    // Filled by position: backend, dbname, settings key, settings revision. An empty key and a
    // revision of 0 count as not set.
    config::Journal journal;
    std::string block;  // the file's tail from "journal:"
  };
  // Sixty-four letters and no digit, so the key cannot be taken for a number and is expected
  // without quotes.
  const std::string key(64, 'a');
  const std::vector<Case> cases = {
      {"neither", {"mysql", "", "", 0}, "journal:\n    backend: mysql\n    dbname: \"\"\n"},
      {"the key",
       {"mysql", "", key, 0},
       "journal:\n    backend: mysql\n    dbname: \"\"\n    settingsKey: " + key + "\n"},
      {"both",
       {"mysql", "j", key, 12},
       "journal:\n    backend: mysql\n    dbname: j\n    settingsKey: " + key +
           "\n    settingsRevision: 12\n"},
  };
  for (const Case& c : cases) {
    Config record;
    config::ApplyDefaults(record);
    record.journal = c.journal;
    const std::string text = config::EncodeYaml(record);
    // The journal block must follow the default text with nothing between them, and the earlier
    // blocks must not change because a journal is set.
    EXPECT_EQ(text, kDefaultFile + c.block) << c.name;
    // No defaults are applied before reading. A key or revision that was not written stays as a
    // new Config has it, so the first row passes only if that is an empty key and revision 0.
    Config back;
    // DecodeYaml returns an optional error text; an empty optional means the text was read.
    ASSERT_FALSE(config::DecodeYaml(text, back)) << c.name;
    EXPECT_EQ(back.journal, c.journal) << c.name;
  }
}

// One text to store and the exact form it must take after the key. The final line break is left
// out, since the loop adds it. Block texts have their lines eight spaces in, four more than the
// field's own indentation.
struct TextCase {
  std::string text;
  std::string written;  // what follows "password: "
};

// The text is placed in database.password, which has another field after it, so the reader must
// also find where the text ends.
TEST(YamlWriter, QuotesTextsOnlyWhereNeededAndReadsThemBack) {
  // Double quotes mark texts that would otherwise read as a number, boolean, null or date, and
  // those that need escapes. Single quotes mark texts that only break the plain syntax; a quote
  // inside is doubled, so 'q becomes '''q'. In block texts "|-" drops the final line break, "|"
  // keeps one and "+" keeps all. The digit 4 gives the indentation outright where the first line
  // starts with a space or is empty, as the reader could not infer it there.
  const std::vector<TextCase> cases = {
      {"plain", "plain"},
      {"localhost:3306", "localhost:3306"},
      {"a b c", "a b c"},
      {"中文密码", "中文密码"},
      {"", "\"\""},
      // would read as another type
      {"123456", "\"123456\""},
      {"-12", "\"-12\""},
      {"0x1F", "\"0x1F\""},
      {"1e3", "\"1e3\""},
      {"3.14", "\"3.14\""},
      {".inf", "\".inf\""},
      {"true", "\"true\""},
      {"FALSE", "\"FALSE\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"yes", "\"yes\""},
      {"N", "\"N\""},
      {"off", "\"off\""},
      {"1:20", "\"1:20\""},
      {"2024-01-02", "\"2024-01-02\""},
      // cannot stand plain
      {"@abc", "'@abc'"},
      {"!x", "'!x'"},
      {"*star", "'*star'"},
      {"&amp", "'&amp'"},
      {"%p", "'%p'"},
      {"`tick", "'`tick'"},
      {"[x", "'[x'"},
      {"{x", "'{x'"},
      {"|x", "'|x'"},
      {">x", "'>x'"},
      {",x", "',x'"},
      {"#x", "'#x'"},
      {"'q", "'''q'"},
      {"\"q", "'\"q'"},
      {"- x", "'- x'"},
      {"-", "'-'"},
      {"?", "'?'"},
      {":", "':'"},
      {"-x", "-x"},
      {"---x", "'---x'"},
      {"...x", "'...x'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"a: b", "'a: b'"},
      {"ends:", "'ends:'"},
      {"a #b", "'a #b'"},
      {"a#b", "a#b"},
      {"it's", "it's"},
      {"@a\tb", "\"@a\\tb\""},
      {"a\tb", "a\tb"},
      {"bell\x07", "\"bell\\a\""},
      {"esc\x1b", "\"esc\\e\""},
      // line breaks
      {"line1\nline2", "|-\n        line1\n        line2"},
      {"line1\nline2\n", "|\n        line1\n        line2"},
      {"a\n\nb", "|-\n        a\n\n        b"},
      {" lead\nx", "|4-\n         lead\n        x"},
      {"x\ny ", "\"x\\ny \""},
      {"x \ny", "\"x \\ny\""},
      {"x\ny\r", "\"x\\ny\\r\""},
      // read back as written
      {"next\xc2\x85line", "\"next\\u0085line\""},
      {"\n", "|4+\n"},
      {"\n\n", "|4+\n\n"},
      {"a\n", "|\n        a"},
  };
  for (const auto& c : cases) {
    Config record;
    // The other fields stay as constructed, which is why servername and username are expected
    // empty in the search below.
    record.database.password = c.text;
    std::string text = config::EncodeYaml(record);
    // The added line break ends the scalar. For the text of one line break the output is the
    // header "|4+" followed by one blank line, which "+" keeps as the content.
    std::string line = "    password: " + c.written + "\n";
    // The search starts at the database block because the email and admin blocks have a password
    // key too, and a match there would prove nothing.
    EXPECT_NE(text.find("database:\n    servername: \"\"\n    username: \"\"\n" + line), std::string::npos)
        << "text [" << c.text << "] written as:\n"
        << text;
    Config back;
    // A null leaves a field unchanged. With this value in place, a text such as "~" or an empty
    // one written without quotes would read back as "something else" and fail.
    back.database.password = "something else";
    auto error = config::DecodeYaml(text, back);
    ASSERT_FALSE(error) << c.text << ": " << *error;
    // The whole record is compared, so a text that spilled over into the next field or block would
    // be noticed as well.
    EXPECT_EQ(back, record) << "text [" << c.text << "] read back as [" << back.database.password << "]";
  }
}

// The text has 601 characters and a single space in the middle, the one place where a line-folding
// writer could break it.
TEST(YamlWriter, LongTextsAreNotFolded) {
  Config record;
  record.email.from = std::string(300, 'a') + " " + std::string(300, 'b');
  std::string text = config::EncodeYaml(record);
  EXPECT_NE(text.find("    from: " + record.email.from + "\n"), std::string::npos);
}

// Texts of any length are classified in one pass: a backtracking matcher recursed once
// per character and overflowed the stack on these.
TEST(YamlWriter, VeryLongTextsAreWrittenAndReadBack) {
  std::string base60 = "1";
  // Each round adds two characters, giving 100001 in the same digits-and-colons form as 1:20,
  // which has to be quoted.
  for (int i = 0; i < 50000; ++i) base60 += ":1";
  // The flag says whether double quotes are expected. Fifty thousand ones followed by x are plain
  // text, but only the last character tells them from a number, so the decision needs the text to
  // its end.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(40000, '7'), true},
      {base60, true},
      {"2024-01-01T" + std::string(200000, 'a'), true},
      {".5" + std::string(50000, '5'), true},
      {"0x" + std::string(50000, 'f'), true},
      {"1" + std::string(50000, '_') + "e5", true},
      {std::string(50000, '1') + "x", false},
      {std::string(100000, 'a'), false},
  };
  for (const auto& [text, quoted] : cases) {
    Config record;
    record.email.password = text;
    std::string yaml = config::EncodeYaml(record);
    // For the rows marked false this checks only that the quoted form is absent; the comparison
    // after reading covers the content.
    EXPECT_EQ(quoted, yaml.find("    password: \"" + text + "\"\n") != std::string::npos)
        << text.substr(0, 20);
    Config back;
    auto error = config::DecodeYaml(yaml, back);
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(back.email.password, text) << text.substr(0, 20);
  }
}

// Random texts from an alphabet chosen to hit every quoting rule: YAML indicators,
// spaces and tabs in every position, line breaks, control characters, the Unicode
// breaks and byte order mark, and multi-byte characters.
TEST(YamlWriter, EveryRandomTextReadsBackEqual) {
  // clang-format off
  const std::vector<std::string> pieces = {
      "a", "Z", "0", "1", "9", "_", ".", "-", "+", "e", "x", ":", "#", "!", "&", "*", "?", "|", ">", "'", "\"",
      "%", "@", "`", ",", "[", "]", "{", "}", "~", "\\", "=", "<", " ", " ", "\t", "\n", "\n", "\r",
      std::string(1, '\0'), "\x01", "\x07", "\x1b", "\x7f", "\xc2\x80", "\xc2\x85", "\xc2\x9f", "\xc2\xa0",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbb\xbf", "中", "文", "é", "🍵", "---", "...", "- ", ": ", " #",
      "true", "null", "2024-01-02", "0x1F", ".inf", "1:20"};
  // clang-format on
  std::mt19937 random(20240101);
  // The generator has a fixed seed and its raw output is reduced with %, so each run makes the
  // same 3000 texts and a failure can be repeated.
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    // Zero to eight pieces, so the empty text is among those tried.
    int length = static_cast<int>(random() % 9);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    Config record;
    record.database.password = text;
    // Doubling puts the start of the text behind its end: a leading space or indicator also occurs
    // in the middle. As admin is the last block here, this copy also tests a text that ends with
    // the file.
    record.admin.password = text + text;
    std::string yaml = config::EncodeYaml(record);
    Config back;
    auto error = config::DecodeYaml(yaml, back);
    // PrintToString escapes control characters, which would be invisible in the raw text. ASSERT
    // stops at the first failing text.
    ASSERT_FALSE(error) << testing::PrintToString(text) << " written as\n" << yaml << "\n" << *error;
    ASSERT_EQ(back.database.password, text) << "written as\n" << yaml;
    ASSERT_EQ(back.admin.password, text + text) << "written as\n" << yaml;
  }
}

// A record whose fields set here are neither empty, zero nor false, so that a key which wrongly
// clears one of them is noticed. This is also why the rows that change a boolean turn it to false.
Config Filled() {
  Config c;
  c.server.port = 1;
  c.database = {"host:1", "user", "pass", "db", 2, 3};
  c.email = {"smtp", 25, "eu", "ep", "from@x"};
  c.notify = {true, true, "z@x", true, 40, 2};
  c.admin.password = "hash";
  return c;
}

struct ReadCase {
  const char* name;
  std::string text;
  // The complete record after reading, not just the field that the text names.
  Config expected;
};

TEST(YamlReader, OnlyPresentNonNullKeysChangeFields) {
  Config base = Filled();
  // Copies the base record and applies one change, so that each row states only its difference.
  // The copy matters because base is also the starting record of each row.
  auto with = [&](auto change) {
    Config c = base;
    change(c);
    return c;
  };
  // Null and empty differ: a bare key, ~ or null keeps the old value, while "" or '' empties it.
  // The field's kind decides how a plain word is read: yes is true for sysOpen but the text "yes"
  // for dbname. In the alias row the anchor sits under an unknown key, yet port still receives
  // 9001.
  const std::vector<ReadCase> cases = {
      {"empty file", "", base},
      {"comments only", "# nothing here\n", base},
      {"one key", "server:\n  port: 9000\n", with([](Config& c) { c.server.port = 9000; })},
      {"missing block keeps", "email:\n  port: 587\n", with([](Config& c) { c.email.port = 587; })},
      {"null value keeps", "database:\n  dbname:\n  username: ~\n  password: null\n", base},
      {"null block keeps", "database:\nnotify: ~\n", base},
      {"quoted empty empties", "database:\n  dbname: \"\"\n", with([](Config& c) { c.database.dbname = ""; })},
      {"single quoted empty", "database:\n  dbname: ''\n", with([](Config& c) { c.database.dbname = ""; })},
      {"digits as text", "database:\n  dbname: 2024\n", with([](Config& c) { c.database.dbname = "2024"; })},
      {"bool word as text", "database:\n  dbname: yes\n", with([](Config& c) { c.database.dbname = "yes"; })},
      {"yes is true", "notify:\n  sysOpen: yes\n  supplierOpen: off\n",
       with([](Config& c) { c.notify.supplier_open = false; })},
      {"off is false", "notify:\n  sysOpen: off\n", with([](Config& c) { c.notify.sys_open = false; })},
      {"ON and N", "notify:\n  sysOpen: N\n  zhanzhangOpen: ON\n",
       with([](Config& c) { c.notify.sys_open = false; })},
      {"True", "notify:\n  sysOpen: False\n  zhanzhangOpen: True\n",
       with([](Config& c) { c.notify.sys_open = false; })},
      {"negative and hex", "database:\n  maxopen: -5\n  maxidle: 0x10\n",
       with([](Config& c) { c.database.maxopen = -5, c.database.maxidle = 16; })},
      {"unknown keys ignored", "other: 1\nserver:\n  port: 2\n  extra: x\n",
       with([](Config& c) { c.server.port = 2; })},
      {"keys are case-sensitive", "Server:\n  port: 5\nserver:\n  Port: 6\n", base},
      {"flow style", "{server: {port: 7}, admin: {password: 'h2'}}",
       with([](Config& c) { c.server.port = 7, c.admin.password = "h2"; })},
      {"other indentation", "server:\n        port: 8\n", with([](Config& c) { c.server.port = 8; })},
      {"aliases", "p: &p 9001\nserver:\n  port: *p\nagain: {a: *p, b: *p}\n",
       with([](Config& c) { c.server.port = 9001; })},
      {"the same key in different mappings", "x: {a: 1, b: {a: 2}}\ny: [{a: 1}, {a: 1}]\n", base},
      {"non-ASCII text", "notify:\n  zhanzhangEmail: 站长@例子.中国\n",
       with([](Config& c) { c.notify.zhanzhang_email = "站长@例子.中国"; })},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh copy, so one row's changes cannot help or hide another's.
    Config record = base;
    auto error = config::DecodeYaml(c.text, record);
    ASSERT_FALSE(error) << c.name << ": " << *error;
    // Comparing everything also shows whether an unknown or differently cased key touched some
    // field.
    EXPECT_EQ(record, c.expected) << c.name;
  }
}

// Only the presence of an error text is required. What the record holds after a failed read is not
// checked, so callers should not build on it from here.
TEST(YamlReader, WrongKindsDuplicatesAndSyntaxErrorsAreErrors) {
  // Quoting makes a scalar a text, so "80" is no integer and "true" no boolean.
  // 9223372036854775808 is one above the largest 64-bit integer. Duplicates are refused even under
  // keys the reader otherwise ignores, and an alias used as a key counts as the key it stands for:
  // *k repeats port.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"text for integer", "server:\n  port: abc\n"},
      {"float for integer", "server:\n  port: 1.5\n"},
      {"quoted number for integer", "server:\n  port: \"80\"\n"},
      {"integer out of range", "server:\n  port: 9223372036854775808\n"},
      {"word for boolean", "notify:\n  sysOpen: maybe\n"},
      {"quoted true for boolean", "notify:\n  sysOpen: \"true\"\n"},
      {"number for boolean", "notify:\n  sysOpen: 1\n"},
      {"mapping for text", "database:\n  dbname: {a: b}\n"},
      {"list for text", "database:\n  dbname: [a]\n"},
      {"scalar for block", "server: 8080\n"},
      {"list for block", "server: [1]\n"},
      {"scalar document", "just text\n"},
      {"duplicate field", "server:\n  port: 1\n  port: 2\n"},
      {"duplicate block", "server:\n  port: 1\nserver:\n  port: 2\n"},
      {"duplicate in an aliased mapping", "x: &m {a: 1, a: 2}\ny: [*m, *m]\n"},
      {"duplicate key through an alias", "server:\n  &k port: 1\n  *k : 2\n"},
      {"duplicate deep in a sequence", "x:\n  - - {a: 1}\n    - {b: 1, b: 2}\n"},
      {"syntax error", "server:\n  port: [1\n"},
      {"bad indentation", "server:\n  port: 1\n bad: 2\n"},
  };
  for (const auto& [name, text] : cases) {
    Config record = Filled();
    auto error = config::DecodeYaml(text, record);
    EXPECT_TRUE(error) << name;
    // An empty optional must not be dereferenced; the expectation above has already reported that
    // case.
    if (error) {
      EXPECT_FALSE(error->empty()) << name;
    }
  }
}

// Both ends of the 64-bit range are accepted; the upper one plus 1 is among the refused texts
// above.
TEST(YamlReader, MaxInt64AndMinInt64Fit) {
  Config record;
  ASSERT_FALSE(config::DecodeYaml("server:\n  port: 9223372036854775807\ndatabase:\n  maxopen: -9223372036854775808\n",
                                  record));
  EXPECT_EQ(record.server.port, INT64_MAX);
  EXPECT_EQ(record.database.maxopen, INT64_MIN);
}

}  // namespace
