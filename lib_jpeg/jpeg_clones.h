// jpeg clones: the attribute of a function with a copy per processor that
// other files call.
//
// GCC builds an AVX2 copy and a default one and picks at load time. clang 14
// cannot call such a function from another file (the call goes through a
// weak reference that stays empty), so a clang build gets the default copy
// only; functions called from their own file keep target_clones either way.
#pragma once

#if defined(__clang__)
#define JPEG_EXPORTED_CLONES
#else
#define JPEG_EXPORTED_CLONES __attribute__((target_clones("avx2", "default")))
#endif
