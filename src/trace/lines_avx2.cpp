// The generic line tracers for x86-64-v3 (compile options in CMakeLists.txt).
#define QUIX_LANES_NS avx2
#include "trace/lines_kernels.inc"
