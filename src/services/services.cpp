// Placeholder until the notification engine lands.
#include "services/services.hpp"

#include <chrono>
#include <thread>

namespace services {
// Never returns: the calling thread sleeps an hour at a time, so the endless loop uses almost no
// processor time.
void OrderServiceStart() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
// The body is empty for every mode and order, since neither argument is read.
std::string GenerateBody(int64_t, const models::Order&) { return {}; }
std::string GenerateBodyList(const std::vector<models::Order>&, int64_t) { return {}; }
std::string ParseBuyParams(std::string_view) { return {}; }
void NotifySupplier(const std::vector<models::Order>&) {}
}  // namespace services
