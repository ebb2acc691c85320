// Wrappers of the Poincare, span-map, toroidal-wall and multi-section
// tracers.
#include <vector>

#include "field/field.hpp"
#include "module/bindings.hpp"
#include "module/field_handle.hpp"
#include "common/parallel.hpp"
#include "module/wrap_common.hpp"
#include "trace/poincare.hpp"
#include "trace/poincare_lanes.hpp"

namespace quix::wrap {

namespace {

// Checks all sizes, allocates zeroed outputs with room for N_turns points per seed, then hands
// plain pointers to the tracer. Counts come back separately because a line may yield fewer points
// than it has room for.
py::tuple py_trace_poincare_batch(farray R_seeds, farray Z_seeds, double phi_section,
                                  int N_turns, double DPhi, farray BR, farray BZ,
                                  farray BPhi, farray R_grid, farray Z_grid,
                                  farray Phi_grid, farray wall_R, farray wall_Z,
                                  int n_threads, int direction) {
    n_threads = resolve_threads(n_threads);
    const int N = length32(R_seeds, "R_seeds");
    // The wall is one closed slice given as two parallel arrays, used at every toroidal angle. Its
    // length is independent of the number of seeds.
    const int n_wall = length32(wall_R, "wall_R");
    check_finite_nonzero(DPhi, "DPhi");
    // Zero turns is accepted: the point arrays are then empty and the counts stay at their initial
    // 0.
    check_non_negative(N_turns, "N_turns");
    if (length32(Z_seeds, "Z_seeds") != N) fail("R_seeds and Z_seeds must have the same length");
    if (length32(wall_Z, "wall_Z") != n_wall) fail("wall_R and wall_Z must have the same length");
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    // The flat size is held in an int, so the product must be tested and not just multiplied.
    // 50,000 seeds times 50,000 turns is 2.5e9, above the 32-bit limit of 2,147,483,647.
    const int total = product32(N, N_turns, "N*N_turns");
    // The limit is per line, so the number of seeds does not enter. 100 turns with DPhi = 0.05
    // make about 12,566 steps.
    check_line_steps(turns_angle(N_turns), DPhi, "2*pi*N_turns / |DPhi|");

    // Both counts and points start at zero, so slots without a recorded point read as 0.0. Callers
    // must use the counts to tell them from data, as the value itself marks nothing.
    iarray counts = new_i32({N}, 0);
    darray poi_R = new_f64({total}, 0.0);
    darray poi_Z = new_f64({total}, 0.0);
    const double* wz = buf(wall_Z, "wall_Z");
    const double* wr = buf(wall_R, "wall_R");
    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g);
    const double* zs = buf(Z_seeds, "Z_seeds");
    const double* rs = buf(R_seeds, "R_seeds");
    quix::trace_poincare_batch(rs, zs, N, phi_section, N_turns, DPhi, f.BR, f.BZ, f.BPhi,
                               f.R_grid, f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi, wr, wz,
                               n_wall, n_threads, ptr(counts),
                               ptr(poi_R), ptr(poi_Z), direction);
    return py::make_tuple(counts, poi_R, poi_Z);
}

py::tuple py_trace_map_batch_span(farray R_seeds, farray Z_seeds, double phi_section,
                                  double map_span, int N_steps, double DPhi, farray BR,
                                  farray BZ, farray BPhi, farray R_grid, farray Z_grid,
                                  farray Phi_grid, farray wall_R, farray wall_Z,
                                  int n_threads) {
    // Nothing is checked here: argument checks, allocation and tracing are left to the runner, so
    // changes to the behaviour of this tracer belong there.
    return run_trace_map_batch_span(R_seeds, Z_seeds, phi_section, map_span, N_steps, DPhi,
                                    BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, wall_R, wall_Z,
                                    n_threads, true);
}

// Works like the fixed-slice tracer, but the wall is a set of polygons, one per toroidal position,
// with wall_phi_centers giving their angles.
py::tuple py_trace_poincare_batch_twall(farray R_seeds, farray Z_seeds, double phi_section,
                                        int N_turns, double DPhi, farray BR, farray BZ,
                                        farray BPhi, farray R_grid, farray Z_grid,
                                        farray Phi_grid, farray wall_phi_centers,
                                        farray wall_R, farray wall_Z, int n_threads,
                                        int direction) {
    n_threads = resolve_threads(n_threads);
    // The wall shape is checked before the seeds, and w keeps its two sizes for the kernel call. A
    // wall of 36 slices with 100 points each arrives as two 36 x 100 arrays.
    const WallDims w = check_toroidal_wall(wall_phi_centers, wall_R, wall_Z,
                                           "wall_R and wall_Z must be 2-D arrays "
                                           "[n_phi_wall, n_theta_wall]");
    const int N = length32(R_seeds, "R_seeds");
    check_finite_nonzero(DPhi, "DPhi");
    check_non_negative(N_turns, "N_turns");
    if (length32(Z_seeds, "Z_seeds") != N) fail("R_seeds and Z_seeds must have the same length");
    // A non-finite section angle gives turns that are never traced; every
    // turn would record the unmoved seed.
    check_finite(phi_section, "phi_section");
    // A wall can have the right number of dimensions and still hold no usable polygon, so this is
    // tested apart from the shape, after the scalar arguments.
    check_wall_has_polygon(w);
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    const int total = product32(N, N_turns, "N*N_turns");
    check_line_steps(turns_angle(N_turns), DPhi, "2*pi*N_turns / |DPhi|");

    iarray counts = new_i32({N}, 0);
    darray poi_R = new_f64({total}, 0.0);
    darray poi_Z = new_f64({total}, 0.0);
    // The 2-D wall arrays are passed on as flat pointers, so the kernel needs both n_phi_wall and
    // n_theta_wall to find a slice.
    const double* wz = buf(wall_Z, "wall_Z");
    const double* wr = buf(wall_R, "wall_R");
    const double* wc = buf(wall_phi_centers, "wall_phi_centers");
    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g);
    const double* zs = buf(Z_seeds, "Z_seeds");
    const double* rs = buf(R_seeds, "R_seeds");
    quix::trace_poincare_batch_twall(rs, zs, N, phi_section, N_turns, DPhi, f.BR, f.BZ, f.BPhi,
                                     f.R_grid, f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi, wc,
                                     w.n_phi_wall, wr, wz,
                                     w.n_theta_wall, n_threads, ptr(counts), ptr(poi_R),
                                     ptr(poi_Z), direction);
    return py::make_tuple(counts, poi_R, poi_Z);
}

// Follows each seed once and records its crossings of several sections. It sets up the PoincareJob
// itself and splits the seeds into blocks, instead of calling a batch kernel as the single-section
// tracers do.
py::tuple py_trace_poincare_multi(farray R_seeds, farray Z_seeds, farray phi_sections,
                                  int N_turns, double DPhi, farray BR, farray BZ,
                                  farray BPhi, farray R_grid, farray Z_grid,
                                  farray Phi_grid, farray wall_R, farray wall_Z,
                                  int n_threads, int direction) {
    n_threads = resolve_threads(n_threads);
    const int N = length32(R_seeds, "R_seeds");
    const int n_sec = length32(phi_sections, "phi_sections");
    const int n_wall = length32(wall_R, "wall_R");
    check_finite_nonzero(DPhi, "DPhi");
    check_non_negative(N_turns, "N_turns");
    if (length32(Z_seeds, "Z_seeds") != N) fail("R_seeds and Z_seeds must have the same length");
    if (length32(wall_Z, "wall_Z") != n_wall) fail("wall_R and wall_Z must have the same length");
    // The job below reads phis[0], which would be out of bounds for an empty list.
    if (n_sec == 0) fail("phi_sections must not be empty");
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    // Called only for its check. With N_turns = 0 the triple product is 0 and would hide an
    // oversized N*n_sec, yet counts still needs that many entries.
    product32(N, n_sec, "N*n_sec");
    // Every seed gets room for N_turns points in each section: 10 seeds, 4 sections and 200 turns
    // need 8,000 slots.
    const int total = product32(N, n_sec, N_turns, "N*n_sec*N_turns");
    check_line_steps(turns_angle(N_turns), DPhi, "2*pi*N_turns / |DPhi|");

    iarray counts = new_i32({N, n_sec}, 0);
    darray poi_R = new_f64({total}, 0.0);
    darray poi_Z = new_f64({total}, 0.0);
    const double* wz = buf(wall_Z, "wall_Z");
    const double* wr = buf(wall_R, "wall_R");
    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g);
    const double* ps = buf(phi_sections, "phi_sections");
    const double* zs = buf(Z_seeds, "Z_seeds");
    const double* rs = buf(R_seeds, "R_seeds");
    // The job keeps a bare pointer into this vector, so it must not be resized or destroyed before
    // the blocks have finished.
    std::vector<double> phis(n_sec);
    // Angles that differ by whole turns name the same section, so each is reduced to one turn: 7.0
    // becomes about 0.717. The caller's array is left unchanged and the order is kept, so column s
    // of counts still belongs to phi_sections[s].
    for (int s = 0; s < n_sec; ++s) phis[s] = mod2pi(ps[s]);
    // Output pointers are taken once, up front, so the parallel blocks write through them without
    // touching the Python array objects.
    int* cnt = ptr(counts);
    double* out_R = ptr(poi_R);
    double* out_Z = ptr(poi_Z);
    // Built once and shared by all blocks. It is constructed even for an empty wall, but the job
    // then gets a null pointer instead, which stands for no wall.
    const quix::PolygonIndex wall(wr, wz, n_wall);
    // The initialisers follow the member order of PoincareJob. Several neighbours have the same
    // type, so a reordering there could compile and still mix up the data.
    quix::PoincareJob job{rs, zs, phis[0], phis.data(), n_sec, N_turns, DPhi, f,
                          n_wall > 0 ? &wall : nullptr, cnt, out_R, out_Z, direction};
    // The copy is made from the half-filled job and must be attached before the blocks start. B4
    // owns the memory while job.B4 only borrows it, so B4 has to stay in scope until
    // parallel_blocks returns.
    const quix::FieldCopy B4 = quix::poincare_field_copy(job, N, n_threads);
    job.B4 = B4.get();
    // The range 0 to N is divided among threads, and each block handles its own seeds from start
    // to end. The lambda captures job by reference, so no block may still be running when this
    // function returns.
    parallel_blocks(N, n_threads, [&](int start, int end) { quix::poincare_block(job, start, end); });
    return py::make_tuple(counts, poi_R, poi_Z);
}

}  // namespace

void register_trace_poincare_batch(py::module_& m) {
    // In contrast to the Newton searches, DPhi has no default here. Only n_threads and direction
    // may be left out, and they come last, so a purely positional call works.
    m.def("trace_poincare_batch", &py_trace_poincare_batch, py::arg("R_seeds"),
          py::arg("Z_seeds"), py::arg("phi_section"), py::arg("N_turns"), py::arg("DPhi"),
          py::arg("BR"), py::arg("BZ"), py::arg("BPhi"), py::arg("R_grid"), py::arg("Z_grid"),
          py::arg("Phi_grid"), py::arg("wall_R"), py::arg("wall_Z"), py::arg("n_threads") = -1,
          py::arg("direction") = 1,
          "Trace Poincaré section for multiple seeds against a fixed 2-D wall slice.\n"
          "direction=+1 traces phi-increasing; direction=-1 traces phi-decreasing.\n"
          "Returns (poi_counts, poi_R_flat, poi_Z_flat).");
}

void register_trace_map_batch_span(py::module_& m) {
    m.def("trace_map_batch_span", &py_trace_map_batch_span, py::arg("R_seeds"),
          py::arg("Z_seeds"), py::arg("phi_section"), py::arg("map_span"), py::arg("N_steps"),
          py::arg("DPhi"), py::arg("BR"), py::arg("BZ"), py::arg("BPhi"), py::arg("R_grid"),
          py::arg("Z_grid"), py::arg("Phi_grid"), py::arg("wall_R"), py::arg("wall_Z"),
          py::arg("n_threads") = -1,
          "Trace arbitrary toroidal-span map iterates for multiple seeds.\n"
          "Use map_span=2*pi/Nfp for field-period Poincare maps.\n"
          "Returns (map_counts, map_R_flat, map_Z_flat).");
}

void register_trace_poincare_batch_twall(py::module_& m) {
    // wall_phi_centers sits between Phi_grid and wall_R, so a positional call written for
    // trace_poincare_batch does not carry over.
    m.def("trace_poincare_batch_twall", &py_trace_poincare_batch_twall, py::arg("R_seeds"),
          py::arg("Z_seeds"), py::arg("phi_section"), py::arg("N_turns"), py::arg("DPhi"),
          py::arg("BR"), py::arg("BZ"), py::arg("BPhi"), py::arg("R_grid"), py::arg("Z_grid"),
          py::arg("Phi_grid"), py::arg("wall_phi_centers"), py::arg("wall_R"),
          py::arg("wall_Z"), py::arg("n_threads") = -1, py::arg("direction") = 1,
          "Trace Poincaré section for multiple seeds against a toroidally varying wall.\n"
          "direction=+1 traces phi-increasing; direction=-1 traces phi-decreasing.\n"
          "Returns (poi_counts, poi_R_flat, poi_Z_flat).");
}

void register_trace_poincare_multi(py::module_& m) {
    m.def("trace_poincare_multi", &py_trace_poincare_multi, py::arg("R_seeds"),
          py::arg("Z_seeds"), py::arg("phi_sections"), py::arg("N_turns"), py::arg("DPhi"),
          py::arg("BR"), py::arg("BZ"), py::arg("BPhi"), py::arg("R_grid"), py::arg("Z_grid"),
          py::arg("Phi_grid"), py::arg("wall_R"), py::arg("wall_Z"), py::arg("n_threads") = -1,
          py::arg("direction") = 1,
          "Trace Poincaré sections for multiple seeds and multiple phi sections.\n"
          "direction=+1 traces phi-increasing; direction=-1 traces phi-decreasing.\n"
          "Returns (poi_counts [N_seeds x n_sec], poi_R_flat, poi_Z_flat).");
}

}  // namespace quix::wrap
