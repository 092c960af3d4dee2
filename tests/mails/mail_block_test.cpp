// The optional mail block of config.yaml: absent from a default file, written whole
// once any key differs from its default, read back equal, and a key left out of a
// hand-written block keeps its default.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace {

// Encodes config records to YAML text and decodes text back into records, to pin down when the
// mail block is written and how it is read. Comparisons are made on the whole text, the whole
// record or the returned error, where nullopt means that decoding succeeded. The cases share no
// state, so their order does not matter.
config::Config Defaults() {
  config::Config record;
  config::ApplyDefaults(record);
  return record;
}

TEST(MailBlockTest, WrittenOnlyWhenItDiffersFromTheDefaults) {
  const std::string plain = config::EncodeYaml(Defaults());
  EXPECT_EQ(std::string::npos, plain.find("\nmail:"));
  // The default text ends with the admin block, which is what lets the mail block be checked below
  // as a plain suffix.
  EXPECT_TRUE(plain.ends_with("admin:\n    password: " + std::string(config::kInitialPasswordHash) + "\n"));

  config::Config changed = Defaults();
  changed.mail.shop_name = "小店";
  const std::string text = config::EncodeYaml(changed);
  // Fatal on purpose: the substr below cuts off exactly this prefix, and would throw if the text
  // were shorter than it.
  ASSERT_TRUE(text.starts_with(plain));
  EXPECT_EQ(
      "mail:\n"
      "    tellingSubjects: false\n"
      "    shopName: 小店\n"
      "    layout: classic\n"
      "    supplierColumns: time,goods,quantity,amount,params,docking\n"
      "    digest: false\n"
      "    digestHour: 8\n"
      "    digestSuppliers: false\n",
      text.substr(plain.size()));
}

TEST(MailBlockTest, ReadsBackEqualAndLeftOutKeysKeepTheirDefaults) {
  config::Config changed = Defaults();
  // A colon followed by a space cannot stand in a plain YAML scalar, so this name reads back equal
  // only if the encoder quotes or escapes it.
  changed.mail = {true, "我的小店: \"旗舰\"", "table", "goods, params"};
  config::Config read;
  ASSERT_EQ(std::nullopt, config::DecodeYaml(config::EncodeYaml(changed), read));
  EXPECT_EQ(changed, read);

  config::Config partial;
  ASSERT_EQ(std::nullopt, config::DecodeYaml("mail:\n    layout: table\n    shopName: 小店\n", partial));
  config::Mail expected;
  expected.layout = "table";
  expected.shop_name = "小店";
  EXPECT_EQ(expected, partial.mail);

  // A null block, or none, leaves the defaults.
  config::Config empty;
  ASSERT_EQ(std::nullopt, config::DecodeYaml("mail:\n", empty));
  EXPECT_EQ(config::Mail{}, empty.mail);
}

TEST(MailBlockTest, WrongKindsAreErrorsNamingTheKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const auto& c :
       {Case{"mail:\n    shopName: [a]\n", "line 2: cannot read a sequence as text for mail.shopName"},
        Case{"mail:\n    tellingSubjects: maybe\n",
             "line 2: cannot read \"maybe\" as a boolean for mail.tellingSubjects"},
        Case{"mail: [1]\n", "line 1: cannot read a sequence as the block mail"}}) {
    config::Config record;
    EXPECT_EQ(std::optional<std::string>(c.error), config::DecodeYaml(c.text, record)) << c.text;
  }
}

}  // namespace
