// The channel types by their names in config.yaml.
#include "config/channel_types.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using config::ChannelType;

// The names are config.yaml's and every error text's: spelt exactly so, each its own type.
TEST(ChannelType, NamesRoundTrip) {
  const struct {
    ChannelType type;
    std::string_view name;
  } cases[] = {
      {ChannelType::kWeCom, "wecom"},     {ChannelType::kDingTalk, "dingtalk"},
      {ChannelType::kFeishu, "feishu"},   {ChannelType::kTelegram, "telegram"},
      {ChannelType::kWebhook, "webhook"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name, config::TypeName(c.type));
    EXPECT_EQ(c.type, config::ParseType(c.name)) << c.name;
  }
  for (std::string_view unknown : {"WeCom", "", "lark", "wecom "})
    EXPECT_FALSE(config::ParseType(unknown)) << unknown;
}

}  // namespace
