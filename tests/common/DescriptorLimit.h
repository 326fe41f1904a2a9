#pragma once

// Runs a part of a test as a process that is out of descriptors: the soft
// open-file limit is lowered for the life of the object. Sockets the test
// needs meanwhile are made before.

#include <sys/resource.h>
#include <unistd.h>

namespace corvel_test {

// The lowest descriptor number free now: with the soft limit there, the
// process can open nothing more.
inline rlim_t LowestFreeDescriptor() {
  const int probe = ::dup(0);
  if (probe >= 0) ::close(probe);
  return probe >= 0 ? static_cast<rlim_t>(probe) : 0;
}

class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    rlimit lowered = m_saved;
    lowered.rlim_cur = soft;
    m_set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { Restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool Set() const { return m_set; }
  void Restore() {
    if (m_set) ::setrlimit(RLIMIT_NOFILE, &m_saved);
    m_set = false;
  }

 private:
  rlimit m_saved{};
  bool m_set = false;
};

}  // namespace corvel_test
