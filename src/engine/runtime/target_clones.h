#pragma once
// Functions marked WENDELARK_CLONES get a copy built for AVX2 beside the baseline one, chosen
// when the program loads. Only for lane-wise arithmetic, which gives the same values in every
// copy. Sanitizer builds skip the clones: gcc's sanitizers crash in the clones' resolver at
// start-up. A vector passed by value between a clone and plain code arrives as garbage, so
// what a clone calls with vectors must be inlined into it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define WENDELARK_TARGET_CLONES 1
#define WENDELARK_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define WENDELARK_TARGET_CLONES 0
#define WENDELARK_CLONES
#endif

#if WENDELARK_TARGET_CLONES
namespace wendelark::engine {
// Whether the processor runs AVX2, asked once; its features are read first, as a first call
// may come before the runtime's own constructors have run.
inline bool cpu_has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
}  // namespace wendelark::engine
#endif
