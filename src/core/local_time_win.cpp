/*
 * Converts through localtime_s, whose Windows form takes the destination first.
 */
#include <time.h>

#include "core/local_time.h"

namespace ovrix::core {

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

}  // namespace ovrix::core
