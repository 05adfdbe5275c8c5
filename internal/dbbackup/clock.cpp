// The local clock of the backups' folder and file names and of retention.
#include "internal.h"

namespace zun::dbbackup {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

LocalTime Local(int64_t epoch) {
  std::tm tm = platform::LocalTm(static_cast<std::time_t>(epoch));
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int64_t DaysBefore(int64_t epoch, int days) {
  std::tm tm = platform::LocalTm(static_cast<std::time_t>(epoch));
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace zun::dbbackup
