/*
 * Raises the soft descriptor limit and tells whether a new descriptor falls into the reserve kept
 * below that limit.
 */
#include "OpenFiles.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace platform {

long RaiseOpenFileLimit(std::string& error) {
  error.clear();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error = std::strerror(errno);
    return -1;
  }
  if (limit.rlim_cur == limit.rlim_max) return static_cast<long>(limit.rlim_cur);
  const rlim_t old = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error = std::strerror(errno);
    return static_cast<long>(old);
  }
  return static_cast<long>(limit.rlim_cur);
}

bool InDescriptorReserve(int descriptor) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  // With a limit of 1024 and a reserve of 128, descriptor 896 is in the reserve (896 + 128 >=
  // 1024) and 895 is not. An unlimited soft limit has no reserve.
  return static_cast<rlim_t>(descriptor) + kDescriptorReserve >= limit.rlim_cur;
}

}  // namespace platform
