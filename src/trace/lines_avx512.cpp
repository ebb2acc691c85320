// The generic line tracers for x86-64-v4 (compile options in CMakeLists.txt).
#define QUIX_LANES_NS avx512
#include "trace/lines_kernels.inc"
