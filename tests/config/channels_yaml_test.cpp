// The optional channels sequence of config.yaml: absent from a file without channels,
// written in one layout, read back equal whatever the texts, hand-written forms read,
// bad entries refused with the line, and a hand edit taken by a reload.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/support.hpp"

namespace {

using config::Channel;
using config::Config;

// A plain Config does not hold the defaults; ApplyDefaults fills them in. The result is the record
// that a first start writes to disk.
Config Defaults() {
  Config record;
  config::ApplyDefaults(record);
  return record;
}

// The switch and what it receives are left alone, so the expected texts below show their defaults,
// true and summary.
Channel WeCom() {
  Channel channel;
  channel.id = 1;
  channel.type = "wecom";
  channel.name = "店长群";
  channel.key = "693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa";
  return channel;
}

// The switch and what it receives differ from their defaults here, so a writer or reader that lost
// either would be noticed. Only a webhook can take "orders"; the decoder refuses it for wecom.
Channel Webhook() {
  Channel channel;
  channel.id = 7;
  channel.type = "webhook";
  channel.name = "ERP";
  channel.enabled = false;
  channel.receives = "orders";
  channel.base_url = "https://erp.example.com/hooks/orders";
  channel.secret = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
  channel.proxy = "http://127.0.0.1:3128";
  return channel;
}

TEST(ChannelsYaml, WrittenAfterTheBlocksOnlyWhenThereAreChannels) {
  Config record = Defaults();
  record.mail.shop_name = "小店";
  const std::string without = config::EncodeYaml(record);
  EXPECT_EQ(std::string::npos, without.find("channels"));

  record.channels = {WeCom(), Webhook()};
  const std::string text = config::EncodeYaml(record);
  // The blocks before the channels must be the same byte for byte, which also makes the substr
  // below the channels part alone.
  ASSERT_TRUE(text.starts_with(without)) << text;
  // Empty texts are left out; the id, the switch and what it receives are always there.
  EXPECT_EQ(
      "channels:\n"
      "    - id: 1\n"
      "      type: wecom\n"
      "      name: 店长群\n"
      "      enabled: true\n"
      "      receives: summary\n"
      "      key: 693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa\n"
      "    - id: 7\n"
      "      type: webhook\n"
      "      name: ERP\n"
      "      enabled: false\n"
      "      receives: orders\n"
      "      baseUrl: https://erp.example.com/hooks/orders\n"
      "      secret: whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo\n"
      "      proxy: http://127.0.0.1:3128\n",
      text.substr(without.size()));

  // The target starts as a plain Config without defaults, so equality needs the file to carry each
  // value that differs from it.
  Config back;
  ASSERT_EQ(std::nullopt, config::DecodeYaml(text, back));
  EXPECT_EQ(record, back);
}

// The entries sit deeper than a block's keys: a literal block, quoting or an explicit
// indentation must still read back as written, in every field of an entry.
TEST(ChannelsYaml, EveryRandomTextReadsBackEqual) {
  // clang-format off
  const std::vector<std::string> pieces = {
      "a", "0", "9", "_", ".", "-", ":", "#", "!", "&", "*", "?", "|", ">", "'", "\"", "%", "@", "[", "{",
      "~", "\\", " ", " ", "\t", "\n", "\n", "\r", "\x01", "\xc2\x85", "\xe2\x80\xa8", "中", "🍵", "- ",
      ": ", " #", "---", "true", "null", "0x1F", "1:20"};
  // clang-format on
  std::mt19937 random(20261218);
  // The seed is fixed and mt19937 gives the same sequence everywhere, so a failing text comes back
  // on the next run.
  for (int n = 0; n < 2000; ++n) {
    auto text = [&] {
      std::string out;
      // Zero to six pieces. Zero gives an empty text, whose key the writer leaves out and which
      // must read back as empty.
      int length = static_cast<int>(random() % 7);
      for (int i = 0; i < length; ++i) out += pieces[random() % pieces.size()];
      return out;
    };
    Config record;
    // The id, type and receives stay valid, since the decoder would refuse random ones. Only the
    // free texts vary.
    Channel channel = Webhook();
    channel.name = text();
    channel.base_url = text();
    channel.key = text();
    channel.secret = text();
    channel.chat_id = text();
    channel.proxy = text();
    // A second entry follows the random one, so a text that runs past its own field damages what
    // comes after and is noticed.
    record.channels = {channel, WeCom()};
    // The key is the last field written for this entry, so a random text also stands at the very
    // end of the file, where trailing spaces and line feeds are easily lost.
    record.channels[1].key = text();
    const std::string yaml = config::EncodeYaml(record);
    Config back;
    auto error = config::DecodeYaml(yaml, back);
    ASSERT_FALSE(error) << yaml << "\n" << *error;
    ASSERT_EQ(record, back) << "written as\n" << yaml;
  }
}

TEST(ChannelsYaml, HandWrittenFormsRead) {
  // Only the two keys that an entry must have are set; the other fields hold what a reader has to
  // leave in place when the file does not name them.
  Channel bare;
  bare.id = 3;
  bare.type = "telegram";
  struct Case {
    const char* name;
    std::string text;
    std::vector<Channel> expected;
  };
  // The last case reads "no" as false, and leaves out the second entry's enabled and receives,
  // which must then equal the defaults in WeCom(). Its id 7 stands before id 1, so sorting by id
  // would fail.
  const std::vector<Case> cases = {
      {"no sequence", "server:\n    port: 1\n", {}},
      {"null sequence", "channels:\n", {}},
      {"empty sequence", "channels: []\n", {}},
      {"left-out keys keep their defaults", "channels:\n  - id: 3\n    type: telegram\n", {bare}},
      {"flow style", "channels: [{id: 3, type: telegram}]\n", {bare}},
      {"unknown keys ignored", "channels:\n- {id: 3, type: telegram, colour: red}\n", {bare}},
      {"the file's order is kept",
       "channels:\n    - id: 7\n      type: webhook\n      name: ERP\n      enabled: no\n      receives: "
       "orders\n"
       "      baseUrl: https://erp.example.com/hooks/orders\n      secret: "
       "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo\n"
       "      proxy: http://127.0.0.1:3128\n"
       "    - id: 1\n      type: wecom\n      name: 店长群\n      key: "
       "693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa\n",
       {Webhook(), WeCom()}},
  };
  for (const auto& c : cases) {
    Config record;
    auto error = config::DecodeYaml(c.text, record);
    ASSERT_FALSE(error) << c.name << ": " << *error;
    EXPECT_EQ(c.expected, record.channels) << c.name;
  }

  // The sequence replaces the list whole, and an empty one writes the file without it.
  Config record = Defaults();
  // Two channels are there before the decode, so an empty sequence has to clear the list and not
  // merely add nothing. Were the key missing from the text, the case would say nothing about
  // clearing.
  record.channels = {WeCom(), Webhook()};
  ASSERT_EQ(std::nullopt, config::DecodeYaml("channels: []\n", record));
  EXPECT_EQ(config::EncodeYaml(Defaults()), config::EncodeYaml(record));
}

TEST(ChannelsYaml, BadEntriesAreErrorsNamingLineAndEntry) {
  const std::string ok = "  - id: 1\n    type: wecom\n";
  struct Case {
    std::string text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"channels: {id: 1}\n", "line 1: cannot read a mapping as the sequence channels"},
      {"channels:\n" + ok + "  - wecom\n", "line 4: cannot read \"wecom\" as a channel for channels[1]"},
      {"channels:\n" + ok + "  - type: wecom\n",
       "line 4: channels[1] needs an id, a positive integer that no other channel has"},
      {"channels:\n  - id: 0\n    type: wecom\n",
       "line 2: channels[0] needs an id, a positive integer that no other channel has"},
      {"channels:\n  - id: -4\n    type: wecom\n",
       "line 2: channels[0] needs an id, a positive integer that no other channel has"},
      {"channels:\n  - id: one\n    type: wecom\n",
       "line 2: cannot read \"one\" as an integer for channels[0].id"},
      {"channels:\n" + ok + "  - id: 1\n    type: feishu\n",
       "line 4: the id 1 of channels[1] is already that of channels[0]"},
      {"channels:\n  - id: 2\n    type: wechat\n",
       "line 2: cannot read \"wechat\" as the type of channels[0] (wecom, dingtalk, feishu, telegram or "
       "webhook)"},
      {"channels:\n  - id: 2\n",
       "line 2: cannot read \"\" as the type of channels[0] (wecom, dingtalk, feishu, telegram or webhook)"},
      {"channels:\n  - id: 2\n    type: WeCom\n",
       "line 2: cannot read \"WeCom\" as the type of channels[0] (wecom, dingtalk, feishu, telegram or "
       "webhook)"},
      {"channels:\n  - id: 2\n    type: wecom\n    receives: orders\n",
       "line 2: cannot read \"orders\" as what channels[0] receives (summary)"},
      {"channels:\n  - id: 2\n    type: webhook\n    receives: all\n",
       "line 2: cannot read \"all\" as what channels[0] receives (summary or orders)"},
      {"channels:\n  - id: 2\n    type: wecom\n    enabled: maybe\n",
       "line 4: cannot read \"maybe\" as a boolean for channels[0].enabled"},
      {"channels:\n  - id: 2\n    type: wecom\n    key: [a]\n",
       "line 4: cannot read a sequence as text for channels[0].key"},
  };
  for (const auto& c : cases) {
    Config record;
    // The whole message is compared, and a decode that succeeds returns nullopt, which equals none
    // of the expected texts.
    EXPECT_EQ(std::optional<std::string>(c.error), config::DecodeYaml(c.text, record)) << c.text;
  }
}

// A hand edit is read as every block is: the channels of the file, none when it has
// none, and a bad entry reported with the running channels kept.
TEST(ChannelsYaml, AReloadTakesAHandEdit) {
  // Destructors run in reverse order, so the working directory guard ends before the temporary
  // folder does. The store is given no path and works on config.yaml in the current directory.
  testing_support::TempDir dir;
  testing_support::WorkingDir in_dir(dir.path());
  config::Store store;
  Config record = Defaults();
  // Update both sets the running record and writes config.yaml, so the edits below start from a
  // file the store knows.
  store.Update(record);
  const std::string plain = config::EncodeYaml(record);

  testing_support::WriteFile(dir.File("config.yaml"),
                             plain +
                                 "channels:\n  - id: 1\n    type: wecom\n    name: 店长群\n"
                                 "    key: 693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa\n");
  config::Reloaded reloaded = store.Reload();
  ASSERT_FALSE(reloaded.error) << *reloaded.error;
  // The result carries the record from before and after the reload, so a caller can see what the
  // edit changed.
  EXPECT_EQ(std::vector<Channel>{}, reloaded.before.channels);
  EXPECT_EQ(std::vector<Channel>{WeCom()}, reloaded.after.channels);
  EXPECT_EQ(std::vector<Channel>{WeCom()}, store.Current().channels);

  testing_support::WriteFile(dir.File("config.yaml"), plain + "channels:\n  - id: 1\n    type: wechat\n");
  reloaded = store.Reload();
  ASSERT_TRUE(reloaded.error);
  EXPECT_TRUE(reloaded.error->starts_with("line 26: cannot read \"wechat\" as the type")) << *reloaded.error;
  // The channel from the first edit is still running: a refused file neither empties the list nor
  // takes over a part of it.
  EXPECT_EQ(std::vector<Channel>{WeCom()}, store.Current().channels);

  testing_support::WriteFile(dir.File("config.yaml"), plain);
  reloaded = store.Reload();
  ASSERT_FALSE(reloaded.error) << *reloaded.error;
  // With the key gone from the file the channels go too; a reload does not carry the running list
  // over.
  EXPECT_EQ(std::vector<Channel>{}, store.Current().channels);
}

}  // namespace
