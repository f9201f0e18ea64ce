// Rounding to f32 that survives optimisation.
#pragma once

namespace velmarind::tree {

// `v` rounded to f32. The empty asm statement pins the rounded value, so
// that no optimisation folds a f64 -> f32 -> f64 round trip into nothing:
// GCC 12 drops such round trips once it has vectorised two of them side by
// side, which would silently skip the rounding that split scores and the
// regularisation constants are defined with.
inline float to_f32(double v) noexcept {
  float f = static_cast<float>(v);
#if defined(__x86_64__) || defined(__i386__)
  asm("" : "+x"(f));
#elif defined(__aarch64__)
  asm("" : "+w"(f));
#else
  asm("" : "+m"(f));
#endif
  return f;
}

}  // namespace velmarind::tree
