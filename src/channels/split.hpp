// Splitting a message that is over a channel's limit into several, each within it and
// each safe in its format on its own: nothing is cut off, parts end at line ends where a
// line end is within reach, and no part ends inside a UTF-8 sequence (nor inside a
// markdown escape, or in Telegram's HTML inside a tag or an entity).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channels.hpp"

namespace channels {

// WeCom counts a markdown message's content in bytes of UTF-8: Chinese text, three bytes
// a character, fills it at about 1,365 characters.
inline constexpr size_t kWeComMarkdownBytes = 4096;
// DingTalk publishes no length limit for a robot's markdown, nor Feishu for a text
// message beyond its 20 KB request body: these are conservative choices, not published
// figures. Feishu's counts the text as the body carries it, JSON-escaped (a '"' is two
// bytes there), and leaves room in the body for the JSON around the text and a signature.
inline constexpr size_t kDingTalkMarkdownBytes = 15000;
inline constexpr size_t kFeishuTextBytes = 15000;
inline constexpr size_t kFeishuBodyBytes = 20 * 1024;
static_assert(kFeishuTextBytes + 1024 < kFeishuBodyBytes);
// Telegram's limit: 4,096 characters of the text after its entities are parsed.
inline constexpr size_t kTelegramChars = 4096;

// `text` in parts of at most `max_bytes` (at least 4) bytes each, which joined give
// `text` back. A part ends after the last line end that fits, or else after the last
// whole character (a byte that is not UTF-8 counts as a character).
std::vector<std::string> SplitUtf8(std::string_view text, size_t max_bytes);

// What starts every part but the first of a markdown line cut in several.
inline constexpr std::string_view kContinued = "\u2026";  // …
inline constexpr size_t kMinMarkdownBytes = 16;

// WeCom's and DingTalk's markdown (as RenderMarkdown writes it) in parts of at most
// `max_bytes` (at least kMinMarkdownBytes) bytes, each safe on its own. A part ends after
// the last line end that fits. A line longer than a part is cut between characters,
// never inside an escape ("\*"), and goes on in the next part after the line's own start
// ("> " in an order's block, "**" in the title) and kContinued: so a cut never lets a
// shop's text start a line, where its '#', '-', '1.' or spaces would make a heading, a
// list or code, and every piece of the line stays in its quote or its bold (the title's
// "**" closes each piece).
std::vector<std::string> SplitMarkdown(std::string_view text, size_t max_bytes);

// Plain text in parts whose JSON-escaped size is at most `max_bytes` (at least 8) each,
// as SplitUtf8 cuts them: Feishu's limit is on the request body, where '"', '\' and
// control characters take two bytes or six.
std::vector<std::string> SplitJsonText(std::string_view text, size_t max_bytes);

// Telegram HTML in parts of at most `max_chars` (at least 2) characters as Telegram
// counts them: tags count nothing, an entity one, a character outside the Basic
// Multilingual Plane two (Telegram counts UTF-16 units). A part ends after the last line
// end that fits, else before the character that would not fit; tags still open there are
// closed at the part's end and opened again at the next part's start, so that every
// part is balanced.
std::vector<std::string> SplitTelegramHtml(std::string_view html, size_t max_chars);

// The message text of a robot channel in parts within its limit; the webhook's one
// document is never split.
std::vector<std::string> SplitForChannel(ChannelType type, std::string_view text);

}  // namespace channels
