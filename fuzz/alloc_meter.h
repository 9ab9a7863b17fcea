#pragma once
// The heap a piece of code takes: the most bytes it held at once while a
// Meter lived, on the thread that made it. Past the Meter's limit the program
// aborts at once (before the heap is gone), so an input that makes the code
// take much more than it gave is a finding like a crash.
//
// With a sanitizer the allocator's own hooks count (every malloc and new);
// without one this file replaces the global operator new and delete, so it is
// included by one source file of a program only.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define BT_METER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BT_METER_HOOKS 1
#endif
#endif

#ifdef BT_METER_HOOKS
// The sanitizer runtime's allocator interface (not every compiler ships its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace alloc_meter {

struct State {
  bool on = false;
  size_t live = 0;
  size_t peak = 0;
  size_t limit = 0;
};
inline thread_local State state;

inline void taken(size_t n) {
  if (!state.on) return;
  state.live += n;
  if (state.live > state.peak) state.peak = state.live;
  if (state.live > state.limit) {
    state.on = false;
    std::fprintf(stderr, "heap bound broken: %zu bytes held, the limit is %zu\n", state.live, state.limit);
    std::abort();
  }
}
inline void given_back(size_t n) {
  if (!state.on) return;
  state.live = n > state.live ? 0 : state.live - n;
}

class Meter {
 public:
  explicit Meter(size_t limit) { state = State{true, 0, 0, limit}; }
  ~Meter() { state.on = false; }
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  size_t peak() const { return state.peak; }

 private:
#ifdef BT_METER_HOOKS
  struct Hooks {
    Hooks() { __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free); }
    static void on_malloc(const volatile void*, size_t n) { taken(n); }
    static void on_free(const volatile void* p) {
      if (state.on && p) given_back(__sanitizer_get_allocated_size(p));
    }
  };
  inline static Hooks hooks_;
#endif
};

}  // namespace alloc_meter

#ifndef BT_METER_HOOKS
// A size word before each block, so a free knows what it gives back.
namespace alloc_meter {
inline constexpr size_t kHeader = alignof(std::max_align_t);
}
void* operator new(size_t n) {
  void* p = std::malloc(n + alloc_meter::kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  alloc_meter::taken(n);
  return static_cast<char*>(p) + alloc_meter::kHeader;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - alloc_meter::kHeader;
  alloc_meter::given_back(*static_cast<size_t*>(block));
  std::free(block);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#endif
