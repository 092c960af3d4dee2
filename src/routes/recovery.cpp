// Reports of handler faults caught per request.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include "routes/recovery.hpp"

#include <cxxabi.h>

#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace routes {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the pointer must be released with
  // std::free, not delete.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  // A name that cannot be demangled is shown in its raw form.
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

bool BrokenCode(int value) { return value == EPIPE || value == ECONNRESET; }

}  // namespace

bool IsBrokenConnection(std::exception_ptr fault) {
  try {
    // Rethrowing is how the type behind the pointer is recovered. `fault` must not be null, which
    // std::rethrow_exception does not allow.
    std::rethrow_exception(fault);
  } catch (const boost::system::system_error& e) {
    // The number counts only in the system and generic categories. Other categories number their
    // errors on their own, so a value equal to EPIPE there means something else.
    return e.code().category() == boost::system::system_category() ||
                   e.code().category() == boost::system::generic_category()
               ? BrokenCode(e.code().value())
               : false;
  } catch (const std::system_error& e) {
    return (e.code().category() == std::system_category() ||
            e.code().category() == std::generic_category()) &&
           BrokenCode(e.code().value());
  } catch (...) {
    return false;
  }
}

std::string DescribeFault(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    // typeid on the reference yields the thrown type, not std::exception. Control characters in
    // the message are escaped before it reaches the terminal.
    return Demangle(typeid(e).name()) + ": " + utils::EscapeControls(e.what());
  } catch (...) {
    // Valid only inside a handler. For a thrown int, say, it still yields a type to name; it is
    // null for an exception from another language's runtime.
    auto* type = abi::__cxa_current_exception_type();
    return type ? Demangle(type->name()) : std::string("unknown fault");
  }
}

void ReportFault(std::exception_ptr fault, bool broken_connection) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the local `tm`, unlike std::localtime, whose result is shared between threads.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
  std::string report = "\x1b[31m";
  if (broken_connection) {
    report += std::string(stamp) + " [Recovery] connection broken: " + DescribeFault(fault) + "\n";
  } else {
    report += std::string(stamp) + " [Recovery] panic recovered:\n" + DescribeFault(fault) + "\n";
    // Leaves out the innermost frame and stops after 64.
    report += boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
  }
  report += "\x1b[0m";
  utils::PrintErr(report);
}

}  // namespace routes
