// Processor time, for tests that bound what work costs: unlike the time on
// the clock, the other processes of a loaded machine do not count in it.
#pragma once

#include <sys/resource.h>
#include <time.h>

namespace vesk::test {

// The processor time, user and system, that this process's ended and waited
// for children have used, in milliseconds.
inline double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The processor time, user and system, that the calling thread has used, in
// seconds.
inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace vesk::test
