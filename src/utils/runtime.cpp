// Process-wide execution resources.
#include "utils/runtime.hpp"

namespace utils {

net::io_context& Io() {
  static net::io_context io;
  return io;
}

net::thread_pool& BlockingPool() {
  static net::thread_pool pool(4);
  return pool;
}

}  // namespace utils
