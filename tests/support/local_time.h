// The time_t of a local wall-clock time, so that expectations about dates
// hold in any time zone.
#ifndef TAVELO_TESTS_SUPPORT_LOCAL_TIME_H_
#define TAVELO_TESTS_SUPPORT_LOCAL_TIME_H_

#include <ctime>

namespace tavelo::testfiles {

inline std::time_t LocalTime(int year, int month, int day, int hour, int minute,
                             int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace tavelo::testfiles

#endif  // TAVELO_TESTS_SUPPORT_LOCAL_TIME_H_
