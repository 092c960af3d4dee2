// The shared settings' pure parts: the document carries every shared key and none of an
// instance's own, applies over another record as the rules say, and only the right key
// opens a sealed revision, for that revision, unchanged.
#include "settings/shared.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "settings/sharer.hpp"

namespace {

using config::Config;

// Sets every field of `block` to a value unlike its default, told apart by `salt`.
template <class B>
void FillEveryField(B& block, const std::string& salt) {
  int64_t n = 100;
  config::ForEachField(block, [&](std::string_view key, auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<F, std::string>) {
      field = salt + "-" + std::string(key) + " \"密\"\n";
    } else if constexpr (std::is_same_v<F, int64_t>) {
      field = ++n;
    } else {
      field = !field;
    }
  });
}

// A record whose every shared key is set, with two channels.
Config Shared(const std::string& salt) {
  Config record;
  settings::ForEachSharedBlock(record, [&](auto& block) { FillEveryField(block, salt); });
  record.channels.resize(2);
  FillEveryField(record.channels[0], salt + "0");
  FillEveryField(record.channels[1], salt + "1");
  return record;
}

// A record whose instance's own blocks are set.
Config Own() {
  Config record;
  FillEveryField(record.server, "own");
  FillEveryField(record.database, "own");
  FillEveryField(record.journal, "own");
  return record;
}

TEST(SharedDocument, CarriesEverySharedKeyAndNoneOfTheInstances) {
  const Config saved = Shared("saved");
  const std::string document = settings::SharedDocument(saved);
  const boost::json::object root = boost::json::parse(document).as_object();
  std::set<std::string> blocks;
  for (const auto& entry : root) blocks.insert(std::string(entry.key()));
  EXPECT_EQ(blocks, (std::set<std::string>{"email", "notify", "admin", "mail", "channels"})) << document;

  Config here = Own();
  here.channels.resize(5);  // the list is replaced, not merged
  const Config own = here;
  ASSERT_TRUE(settings::ApplyShared(document, here));
  EXPECT_EQ(settings::SharedParts(here), settings::SharedParts(saved));
  EXPECT_EQ(here.server, own.server);
  EXPECT_EQ(here.database, own.database);
  EXPECT_EQ(here.journal, own.journal);
  EXPECT_FALSE(settings::SharedDiffers(here, saved));
}

TEST(SharedDocument, ApplyKeepsWhatIsMissingAndIgnoresWhatItDoesNotKnow) {
  const Config base = Shared("base");
  auto with = [&](auto edit) {
    Config c = base;
    edit(c);
    return c;
  };
  struct Case {
    std::string name;
    std::string document;
    bool applies;
    Config expected;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", true, base},
      {"one key", R"({"email":{"password":"new"}})", true, with([](Config& c) { c.email.password = "new"; })},
      {"unknown block and key", R"({"server":{"port":1},"journal":{"backend":"sqlite"},"email":{"nope":1}})",
       true, base},
      {"wrong kinds", R"({"notify":{"sleep":"5","sysOpen":1,"zhanzhangEmail":true},"admin":[]})", true, base},
      {"no channels", R"({"channels":[]})", true, with([](Config& c) { c.channels.clear(); })},
      {"a channel with defaults", R"({"channels":[{"id":7}]})", true, with([](Config& c) {
         c.channels.assign(1, config::Channel{});
         c.channels[0].id = 7;
       })},
      {"not an object", "[1]", false, base},
      {"not JSON", "{", false, base},
  };
  for (const Case& c : cases) {
    Config record = base;
    EXPECT_EQ(c.applies, settings::ApplyShared(c.document, record)) << c.name;
    EXPECT_EQ(record, c.expected) << c.name;
  }
}

// config.yaml takes any bytes in a value (a shop name typed in a GBK editor, a password
// with a Latin-1 byte): the other instances must take them over as they are, not find the
// revision unreadable and skip it without a word.
TEST(SharedDocument, ValuesThatAreNotUtf8ComeBackByteForByte) {
  const std::vector<std::string> values = {
      "\xb5\xea\xc6\xcc",  // GBK
      "caf\xe9",           // Latin-1
      "\xe5\xaf",          // a UTF-8 sequence cut short
      std::string("nul\0byte", 8),
  };
  for (const std::string& value : values) {
    Config saved = Shared("saved");
    saved.mail.shop_name = value;
    saved.email.password = value;
    saved.channels[0].secret = value;
    Config here = Own();
    ASSERT_TRUE(settings::ApplyShared(settings::SharedDocument(saved), here)) << value;
    EXPECT_EQ(settings::SharedParts(here), settings::SharedParts(saved)) << value;
  }
}

TEST(SharedDocument, OnlySharedBlocksDiffer) {
  const Config base = Shared("base");
  Config own = base;
  own.journal.settings_revision = 9;
  own.server.port = 1;
  own.database.dbname = "other";
  EXPECT_FALSE(settings::SharedDiffers(base, own));
  Config channel = base;
  channel.channels[1].secret = "changed";
  EXPECT_TRUE(settings::SharedDiffers(base, channel));
  Config mail = base;
  mail.mail.layout = "table";
  EXPECT_TRUE(settings::SharedDiffers(base, mail));
}

TEST(SettingsKey, SixtyFourHexDigitsOnly) {
  const std::string good(64, 'A');
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{good, true},
                                         {std::string(64, '0'), true},
                                         {good.substr(1), false},
                                         {good + "0", false},
                                         {std::string(63, 'a') + "g", false},
                                         {"", false}})
    EXPECT_EQ(c.valid, settings::ParseKey(c.text).has_value()) << c.text;
  const std::string made = settings::NewKeyText();
  EXPECT_TRUE(settings::ParseKey(made)) << made;
  EXPECT_NE(made, settings::NewKeyText());
}

TEST(Sealing, OnlyTheRightKeyOpensTheRevisionUnchanged) {
  const settings::Key key = *settings::ParseKey(std::string(64, '1'));
  const settings::Key other = *settings::ParseKey(std::string(63, '1') + "2");
  const std::string document = settings::SharedDocument(Shared("sealed"));
  const settings::Sealed sealed = settings::Seal(key, 5, document);
  EXPECT_EQ(settings::kNonceBytes, sealed.nonce.size());
  EXPECT_EQ(document.size() + settings::kTagBytes, sealed.body.size());
  EXPECT_EQ(std::string::npos, sealed.body.find("sealed-password"));  // no secret in clear
  ASSERT_EQ(settings::Open(key, 5, sealed), document);
  // A nonce is never used twice.
  EXPECT_NE(sealed.nonce, settings::Seal(key, 5, document).nonce);

  auto flip = [](std::string text, size_t at) {
    text[at] = static_cast<char>(text[at] ^ 1);
    return text;
  };
  struct Case {
    std::string name;
    const settings::Key* key;
    int64_t revision;
    settings::Sealed sealed;
  };
  const std::vector<Case> cases = {
      {"another key", &other, 5, sealed},
      {"another revision", &key, 6, sealed},
      {"a changed nonce", &key, 5, {flip(sealed.nonce, 0), sealed.body}},
      {"a changed first byte", &key, 5, {sealed.nonce, flip(sealed.body, 0)}},
      {"a changed tag", &key, 5, {sealed.nonce, flip(sealed.body, sealed.body.size() - 1)}},
      {"cut short", &key, 5, {sealed.nonce, sealed.body.substr(0, sealed.body.size() - 1)}},
      {"shorter than a tag", &key, 5, {sealed.nonce, "short"}},
      {"no nonce", &key, 5, {"", sealed.body}},
  };
  for (const Case& c : cases) EXPECT_FALSE(settings::Open(*c.key, c.revision, c.sealed)) << c.name;
}

TEST(Sharer, LooksEveryPollingIntervalWithinBounds) {
  struct Case {
    int64_t sleep;
    int64_t seconds;
  };
  for (const Case& c : std::vector<Case>{{-5, 1}, {0, 1}, {1, 1}, {7, 7}, {10, 10}, {30, 10}})
    EXPECT_EQ(c.seconds, settings::LookInterval(c.sleep).count()) << c.sleep;
}

}  // namespace
