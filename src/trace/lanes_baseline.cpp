// The lane kernels for plain x86-64 (compile options in CMakeLists.txt).
#define QUIX_LANES_NS baseline
#include "trace/lane_kernels.inc"
