// Reading config.yaml again while the service runs (SIGHUP): the same reading as at
// start-up, but its failures are answers, not the end of the process.
#include "config/config.hpp"

namespace config {

Reloaded ReloadConfig() {
  Reloaded out;
  detail::ChangeUnderStoreLock(
      [&out](Config& record) {
        out.before = record;
        out.after = record;
        Config fresh;
        if (auto error = detail::ReadFresh(fresh)) {
          out.error = std::move(error);
          return false;
        }
        record = fresh;
        out.after = std::move(fresh);
        return true;
      },
      detail::Keep::kMemoryOnly);
  return out;
}

}  // namespace config
