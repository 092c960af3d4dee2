// The console's mail settings (the optional mail block) and the preview of the mails of
// a real order, with an optional test send.
#pragma once

#include <cstdint>
#include <string>

#include "handlers/handlers.hpp"
#include "handlers/json_reader.hpp"

namespace handlers {

// The preview request: {"orderId":ID (0 or absent: the newest), "to":ADDRESS (empty or
// absent: no test send)}.
struct PreviewModel {
  int64_t order_id = 0;
  std::string to;
};
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, PreviewModel& out);

// answers the mail block, every key;
net::awaitable<Response> GetMail(const Request& request, const Parts& parts);
// stores the mail block (layout "classic" or "table");
net::awaitable<Response> SaveMail(const Request& request, const Parts& parts);
// answers the mails of one order as a pass would record them now, and sends them to
// the test address when one is given. Reads the shop only: nothing is recorded.
net::awaitable<Response> PreviewMail(const Request& request, const Parts& parts);

}  // namespace handlers
