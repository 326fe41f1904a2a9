#pragma once

// The heap blocks freed while they held a secret, found through the
// sanitizers' free hook: it runs on the freeing thread before each block is
// given back, and the block is searched for the secret. Threads marked as
// the test's own client are left out. Where the tree is built without a
// sanitizer there is no hook (Available() is false).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVEL_FREE_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVEL_FREE_HOOK 1
#endif
#endif

#ifdef CORVEL_FREE_HOOK
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace opcua::test {

class FreedBlocks {
 public:
  static constexpr bool Available() {
#ifdef CORVEL_FREE_HOOK
    return true;
#else
    return false;
#endif
  }

  // From now on every block freed outside the client's threads is searched
  // for secret (up to 512 bytes), and the count begins at 0. All of it but
  // its first byte is enough: a string emptied in place or moved from keeps
  // the rest.
  static void LookFor(const std::string& secret) {
    InstallOnce();
    StopLooking();
    s_hits = 0;
    const size_t skip = secret.size() > 1 ? 1 : 0;
    const size_t length = std::min(secret.size() - skip, sizeof s_secret);
    std::memcpy(s_secret, secret.data() + skip, length);
    s_length.store(length, std::memory_order_release);
  }
  static void StopLooking() { s_length.store(0, std::memory_order_release); }
  // Blocks freed holding the secret; the first few printed their stack.
  static size_t Holding() { return s_hits.load(); }

  // Marks the calling thread as the test's client while it lives: what it
  // frees is not the server's.
  class ClientThread {
   public:
    ClientThread() { t_client = true; }
    ~ClientThread() { t_client = false; }
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;
  };

 private:
  static void InstallOnce() {
    static const bool installed = [] {
#ifdef CORVEL_FREE_HOOK
      return __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
#else
      return false;
#endif
    }();
    EXPECT_TRUE(installed) << "the free hook is installed";
  }
  static void OnMalloc(const volatile void*, size_t) {}
  static void OnFree(const volatile void* block) {
    const size_t length = s_length.load(std::memory_order_acquire);
    if (length == 0 || t_client || block == nullptr) return;
#ifdef CORVEL_FREE_HOOK
    const size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(block));
    const char* bytes = static_cast<const char*>(const_cast<const void*>(block));
    if (std::search(bytes, bytes + size, s_secret, s_secret + length) == bytes + size) return;
    if (s_hits.fetch_add(1) < 3) __sanitizer_print_stack_trace();  // where it was freed
#endif
  }

  static inline char s_secret[512];
  static inline std::atomic<size_t> s_length{0};
  static inline std::atomic<size_t> s_hits{0};
  static inline thread_local bool t_client = false;
};

}  // namespace opcua::test
