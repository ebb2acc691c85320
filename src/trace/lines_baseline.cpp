// The generic line tracers for plain x86-64 (compile options in CMakeLists.txt).
#define QUIX_LANES_NS baseline
#include "trace/lines_kernels.inc"
