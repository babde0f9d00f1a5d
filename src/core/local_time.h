// Calendar time in the local time zone (the platform's own, thread-safe call).
#ifndef OVRIX_CORE_LOCAL_TIME_H_
#define OVRIX_CORE_LOCAL_TIME_H_

#include <ctime>

namespace ovrix::core {

[[nodiscard]] std::tm LocalTime(std::time_t t);

}  // namespace ovrix::core

#endif  // OVRIX_CORE_LOCAL_TIME_H_
