// The channel types by name.
#include "config/channel_types.hpp"

#include <array>
#include <utility>

namespace config {
namespace {

constexpr std::array<std::pair<ChannelType, std::string_view>, 5> kTypes = {{
    {ChannelType::kWeCom, "wecom"},
    {ChannelType::kDingTalk, "dingtalk"},
    {ChannelType::kFeishu, "feishu"},
    {ChannelType::kTelegram, "telegram"},
    {ChannelType::kWebhook, "webhook"},
}};

}  // namespace

std::string_view TypeName(ChannelType type) {
  for (const auto& [row_type, name] : kTypes) {
    if (row_type == type) return name;
  }
  return kTypes.front().second;
}

std::optional<ChannelType> ParseType(std::string_view name) {
  for (const auto& [type, row_name] : kTypes) {
    if (row_name == name) return type;
  }
  return std::nullopt;
}

}  // namespace config
