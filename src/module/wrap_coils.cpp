// Coil-field entry points: coil_circular_field, coil_biot_savart and
// cuda_backend_available. Inputs arrive as float32 arrays, outputs are
// float32; the work is offered to the optional accelerator library first and
// done by the CPU kernels when it is absent or declines.
#include <cstdint>
#include <limits>
#include <string>

#include "coils/coils.hpp"
#include "module/bindings.hpp"
#include "module/cuda_backend.hpp"
#include "module/wrap_common.hpp"

namespace quix::wrap {

namespace {

using f32out = py::array_t<float>;

// ndim is tested first because shape(1) throws on a one-dimensional array. A (0, 3) array passes,
// so empty inputs are accepted.
bool is_rows_of_3(const f32array& a) { return a.ndim() == 2 && a.shape(1) == 3; }

// f32array may hand over a strided float32 array as it stands, and the kernels receive a pointer
// and a row count without strides, so packed rows have to be checked for.
bool c_contiguous(const f32array& a) { return (a.flags() & py::array::c_style) != 0; }

// Row count as a 32-bit int (the kernels count points and segments in int).
int rows32(const f32array& a, const char* name) {
    // Callers test the shape first, so axis 0 exists. A count of exactly 2^31 - 1 still passes.
    if (a.shape(0) > std::numeric_limits<int32_t>::max())
        fail(std::string(name) + " must have fewer than 2^31 rows");
    return static_cast<int>(a.shape(0));
}

const char* const CIRCULAR_DOC =
    "Compute the magnetic field of one circular ring coil at N Cartesian\n"
    "field points. Uses a runtime CUDA backend when available, otherwise\n"
    "falls back to the OpenMP CPU implementation.\n"
    "Returns (BR, BZ, BPhi) \u2014 three (N,) float32 arrays in Tesla.";

const char* const BIOT_SAVART_DOC =
    "Compute Biot-Savart field for one arbitrary filamentary coil.\n"
    "seg_starts/seg_ends: (N_seg,3) float32 Cartesian segment endpoints (m).\n"
    "Returns (BR, BZ, BPhi) \u2014 three (N,) float32 arrays in Tesla.\n"
    "Uses a runtime CUDA backend when available.";

const char* const BACKEND_DOC = "Return True when the optional runtime CUDA backend is loadable.";

// The scalars arrive as doubles and are narrowed to float below, for the backend and the CPU
// kernel alike, so both compute from the same rounded values.
py::tuple py_coil_circular_field(double cx, double cy, double cz, double nx, double ny,
                                 double nz, double radius, double current, f32array xyz) {
    if (!is_rows_of_3(xyz)) fail("xyz must have shape (N, 3)");
    if (!c_contiguous(xyz)) fail("xyz must be C-contiguous");
    const int N = rows32(xyz, "xyz");

    // These arrays are allocated without a fill, so their contents are undefined until the backend
    // or the CPU kernel has written them.
    f32out BR(N), BZ(N), BPhi(N);
    float* br = BR.mutable_data();
    float* bz = BZ.mutable_data();
    float* bphi = BPhi.mutable_data();
    const float* p = xyz.data();
    const float fcx = static_cast<float>(cx), fcy = static_cast<float>(cy),
                fcz = static_cast<float>(cz), fnx = static_cast<float>(nx),
                fny = static_cast<float>(ny), fnz = static_cast<float>(nz),
                fr = static_cast<float>(radius), fi = static_cast<float>(current);

    // The returned pointer is dereferenced without a null test, so _cuda_backend() must return a
    // valid object even when no library is loaded; a null function pointer in it stands for a
    // missing entry.
    const CudaBackend* backend = _cuda_backend();
    // The null test comes first and short-circuits the call. A false result means the backend did
    // not do the work.
    const bool done = backend->circular != nullptr &&
                      backend->circular(fcx, fcy, fcz, fnx, fny, fnz, fr, fi, p, N, br, bz, bphi);
    // Runs with the same arguments and the same output buffers, so whatever a declining backend
    // left there does not matter as long as the kernel writes the full N values.
    if (!done)
        quix::circular_coil_field_cpu(fcx, fcy, fcz, fnx, fny, fnz, fr, fi, p, N, br, bz, bphi);
    return py::make_tuple(BR, BZ, BPhi);
}

// Segment i runs from row i of seg_starts to row i of seg_ends, so the two arrays are paired by
// position.
py::tuple py_coil_biot_savart(f32array seg_starts, f32array seg_ends, double current,
                              f32array xyz) {
    if (!is_rows_of_3(seg_starts)) fail("seg_starts must have shape (N_seg, 3)");
    if (!is_rows_of_3(seg_ends)) fail("seg_ends must have shape (N_seg, 3)");
    if (!is_rows_of_3(xyz)) fail("xyz must have shape (N, 3)");
    // One message covers the three arrays, so it does not tell which of them is strided.
    if (!c_contiguous(seg_starts) || !c_contiguous(seg_ends) || !c_contiguous(xyz))
        fail("All arrays must be C-contiguous");
    // Every segment needs both of its ends.
    if (seg_ends.shape(0) != seg_starts.shape(0))
        fail("seg_starts and seg_ends must have the same shape");
    // Taken after the row counts were found equal, so this one number serves both endpoint arrays.
    // Zero segments are accepted and passed on.
    const int N_seg = rows32(seg_starts, "seg_starts");
    const int N = rows32(xyz, "xyz");

    f32out BR(N), BZ(N), BPhi(N);
    float* br = BR.mutable_data();
    float* bz = BZ.mutable_data();
    float* bphi = BPhi.mutable_data();
    const float* s = seg_starts.data();
    const float* e = seg_ends.data();
    const float* p = xyz.data();
    const float fi = static_cast<float>(current);

    const CudaBackend* backend = _cuda_backend();
    // Tested separately from the circular entry, so a library that offers just one of the two is
    // still used for that one.
    const bool done = backend->biot_savart != nullptr &&
                      backend->biot_savart(s, e, N_seg, fi, p, N, br, bz, bphi);
    if (!done) quix::biot_savart_field_cpu(s, e, N_seg, fi, p, N, br, bz, bphi);
    return py::make_tuple(BR, BZ, BPhi);
}

}  // namespace

// No argument has a default, so Python must pass all nine.
void register_coil_circular_field(py::module_& m) {
    m.def("coil_circular_field", &py_coil_circular_field, CIRCULAR_DOC, py::arg("cx"),
          py::arg("cy"), py::arg("cz"), py::arg("nx"), py::arg("ny"), py::arg("nz"),
          py::arg("radius"), py::arg("current"), py::arg("xyz"));
}

void register_coil_biot_savart(py::module_& m) {
    m.def("coil_biot_savart", &py_coil_biot_savart, BIOT_SAVART_DOC, py::arg("seg_starts"),
          py::arg("seg_ends"), py::arg("current"), py::arg("xyz"));
}

// The lambda asks the backend at call time, so importing the module does not run this query.
void register_cuda_backend_available(py::module_& m) {
    m.def("cuda_backend_available", [] { return _cuda_backend_available(); }, BACKEND_DOC);
}

}  // namespace quix::wrap
