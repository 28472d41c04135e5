// Included first in every unit of the ThreadSanitizer build: the kernels of
// two instruction sets instead of five. Threads meet in the same places
// whichever set the kernels use, and the other builds check every set.
#pragma once
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL | HWY_SSE4 | HWY_SSSE3)
