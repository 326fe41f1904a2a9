/*
 * Leaves the limit alone when the soft limit already equals the hard one; when raising fails, the
 * error text is set and the old soft limit is returned, -1 only when reading fails.
 */
#include "net/OpenFileLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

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
