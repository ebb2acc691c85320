// Optional accelerator library for the coil fields.
//
// `_quix_cuda_backend.so` is looked for once per process, on first use, in
// the directory of the loaded extension module and nowhere else. It is used
// only when it exports both entry points (C linkage), each taking the
// arguments of the CPU kernel it replaces and returning true when it has
// written every output; on false the caller runs the CPU kernel.
#pragma once

namespace quix::wrap {

using CoilCircularFn = bool (*)(float cx, float cy, float cz, float nx, float ny, float nz,
                                float radius, float current, const float* xyz, int N,
                                float* BR, float* BZ, float* BPhi);
using CoilBiotSavartFn = bool (*)(const float* seg_starts, const float* seg_ends, int N_seg,
                                  float current, const float* xyz, int N, float* BR,
                                  float* BZ, float* BPhi);

// One per process; once `tried` is set it never changes again. The two entry
// pointers are both set or both null; the library is never unloaded.
struct CudaBackend {
    bool tried;
    void* handle;
    CoilCircularFn circular;
    CoilBiotSavartFn biot_savart;
};

// The record, loading on the first call. Callers hold the interpreter lock,
// which serialises the first use.
const CudaBackend* _cuda_backend();

// True when both entry points were found.
bool _cuda_backend_available();

}  // namespace quix::wrap
