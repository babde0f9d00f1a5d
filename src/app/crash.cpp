/*
 * Rethrows the exception being handled to learn its type, then words the report to match.
 */
#include "app/crash.h"

#include <exception>

namespace ovrix::app {

std::string TerminateReport() {
  std::exception_ptr e = std::current_exception();
  // Null when, for example, a joinable std::thread is destroyed outside any handler.
  if (!e) return "terminate called without an active exception\n";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("terminate called after an uncaught exception: ") + x.what() + "\n";
  } catch (...) {
    return "terminate called after an uncaught exception that is not a std::exception\n";
  }
}

}  // namespace ovrix::app
