// The chat channel types the service knows, by their names in config.yaml. The list is
// the configuration's, as it checks each channel's type when the file is read; the
// channels (src/channels/) send with it.
#pragma once

#include <optional>
#include <string_view>

namespace config {

enum class ChannelType { kWeCom, kDingTalk, kFeishu, kTelegram, kWebhook };

// "wecom", "dingtalk", "feishu", "telegram", "webhook": the type's name in settings and in
// every error text.
std::string_view TypeName(ChannelType type);
std::optional<ChannelType> ParseType(std::string_view name);

}  // namespace config
