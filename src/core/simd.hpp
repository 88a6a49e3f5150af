// Whether the neighbour search compiles its SSE2 paths: where the target has
// SSE2 (every x86-64 does), unless the build asks for the plain paths
// (ZELNAR_NO_SIMD, set by CMake's ZELNAR_SIMD=OFF), which every other target
// takes. Both paths give the same bits.
#pragma once

#if defined(__SSE2__) && !defined(ZELNAR_NO_SIMD)
#define ZELNAR_SSE2 1
#include <emmintrin.h>
#else
#define ZELNAR_SSE2 0
#endif
