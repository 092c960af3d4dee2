// Running the I/O context.
#include "utils/runtime.hpp"

#include <string>

#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace utils {

bool RunIo(net::io_context& io, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    try {
      if (deadline) {
        io.run_until(*deadline);
        return io.stopped();
      }
      io.run();
      return true;
    } catch (const std::exception& ex) {
      // Tasks of several parts share this context; one failing must not end the others.
      PrintErr("[HTTP] task failed: " + EscapeControls(ex.what()) + "\n");
    } catch (...) {
      PrintErr("[HTTP] task failed\n");
    }
  }
}

}  // namespace utils
