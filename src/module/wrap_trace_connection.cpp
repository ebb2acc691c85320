// Entry points of the connection-length tracers: trace_connection_length_twall
// and trace_wall_hits_twall.
#include <algorithm>

#include "module/bindings.hpp"
#include "module/wrap_common.hpp"
#include "trace/connection.hpp"

namespace quix::wrap {

namespace {

// Both entry points reach this text through the common check, so a wall of the wrong rank gives
// the same message from either.
constexpr const char* WALL_NOT_2D = "wall_R and wall_Z must be 2-D";

// Checked sizes shared by both entry points.
struct ConnectionDims {
    // Kept as an int because the kernels take the seed count as one.
    int N;
    GridDims grid;
    WallDims wall;
};

// Argument checks of both entry points, in order, before any allocation.
ConnectionDims check_connection_args(const farray& R_seeds, const farray& Z_seeds,
                                     double phi_start, int max_turns, double DPhi,
                                     const farray& BR, const farray& BZ, const farray& BPhi,
                                     const farray& R_grid,
                                     const farray& Z_grid, const farray& Phi_grid,
                                     const farray& wall_phi_centers,
                                     const farray& wall_R, const farray& wall_Z) {
    // The wall is examined first, then seeds, scalars and grid. When several arguments are wrong,
    // this order decides which is reported.
    const WallDims wall = check_toroidal_wall(wall_phi_centers, wall_R, wall_Z, WALL_NOT_2D);
    const int N = length32(R_seeds, "R_seeds");
    // A step that is not positive never completes the turns and can run forever.
    check_finite_positive(DPhi, "DPhi");
    // From a non-finite angle the line never moves and would be reported as
    // running max_turns turns without a stop.
    check_finite(phi_start, "phi_start");
    // Compared before the grid is looked at, since both seed arrays are later read with the single
    // count N.
    if (length32(Z_seeds, "Z_seeds") != N)
        fail("R_seeds and Z_seeds must have the same length");
    const GridDims grid = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    check_wall_has_polygon(wall);
    // A positive step too small to advance (or to finish a turn in any run)
    // is refused as the other tracers refuse it; so is a line of more steps
    // than any run can take. max_turns <= 0 traces nothing.
    check_finite_nonzero(DPhi, "DPhi");
    // A negative max_turns is clamped to 0 so that it adds no length. 200 turns with DPhi = 0.01
    // make about 125,664 steps for a line; the number of seeds plays no part.
    check_line_steps(turns_angle(std::max(max_turns, 0)), DPhi, "2*pi*max_turns / DPhi");
    return {N, grid, wall};
}

// Contiguous input pointers, taken from the last array parameter back to the
// first.
struct ConnectionPtrs {
    // These pointers own nothing. They stay valid only while the arrays they were taken from are
    // alive, which the entry points ensure by holding the arrays until they return.
    const double *wall_Z, *wall_R, *wall_phi_centers;
    quix::FieldGrid field;
    const double *Z_seeds, *R_seeds;
};

// Called after the checks and the allocation of the outputs. It takes dims from
// check_connection_args so that the field pointers travel with sizes that have already been
// matched.
ConnectionPtrs connection_ptrs(const farray& R_seeds, const farray& Z_seeds,
                               const farray& BR, const farray& BZ, const farray& BPhi,
                               const farray& R_grid, const farray& Z_grid,
                               const farray& Phi_grid, const farray& wall_phi_centers,
                               const farray& wall_R, const farray& wall_Z,
                               const GridDims& dims) {
    // The raw pointers are uninitialised at this point and every one is assigned below. A member
    // added to the struct needs its own assignment here, or the kernel would receive an
    // indeterminate address.
    ConnectionPtrs p;
    p.wall_Z = buf(wall_Z, "wall_Z");
    p.wall_R = buf(wall_R, "wall_R");
    p.wall_phi_centers = buf(wall_phi_centers, "wall_phi_centers");
    p.field = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, dims);
    p.Z_seeds = buf(Z_seeds, "Z_seeds");
    p.R_seeds = buf(R_seeds, "R_seeds");
    return p;
}

// Returns one forward and one backward length per seed, both measured from phi_start. Checks come
// first, then allocation, then pointers, so bad sizes are refused before any memory is claimed.
py::tuple py_trace_connection_length_twall(farray R_seeds, farray Z_seeds,
                                           double phi_start, int max_turns, double DPhi,
                                           farray BR, farray BZ, farray BPhi,
                                           farray R_grid, farray Z_grid, farray Phi_grid,
                                           farray wall_phi_centers, farray wall_R,
                                           farray wall_Z, int n_threads) {
    n_threads = resolve_threads(n_threads);
    const ConnectionDims dims =
        check_connection_args(R_seeds, Z_seeds, phi_start, max_turns, DPhi, BR, BZ, BPhi,
                              R_grid, Z_grid, Phi_grid, wall_phi_centers, wall_R, wall_Z);
    // Widened for the array shapes only; the kernel call below still passes the int in dims.N.
    const py::ssize_t N = dims.N;
    // Left unfilled, so the kernel has to write both lengths for every seed, including seeds whose
    // line never ends on the wall.
    darray L_fwd = new_f64_nofill({N});
    darray L_bwd = new_f64_nofill({N});
    const ConnectionPtrs p = connection_ptrs(R_seeds, Z_seeds, BR, BZ, BPhi, R_grid,
                                             Z_grid, Phi_grid, wall_phi_centers,
                                             wall_R, wall_Z, dims.grid);
    // Refers into p rather than copying, so p must outlive the kernel call.
    const quix::FieldGrid& f = p.field;
    quix::trace_connection_length_twall(
        p.R_seeds, p.Z_seeds, dims.N, phi_start, max_turns, DPhi, f.BR, f.BZ, f.BPhi,
        f.R_grid, f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi,
        p.wall_phi_centers, dims.wall.n_phi_wall, p.wall_R, p.wall_Z,
        dims.wall.n_theta_wall, n_threads, ptr(L_fwd), ptr(L_bwd));
    return py::make_tuple(L_fwd, L_bwd);
}

// Takes the same arguments and checks as the length tracer, but also reports where and why each
// line stopped, separately for the two directions.
py::tuple py_trace_wall_hits_twall(farray R_seeds, farray Z_seeds, double phi_start,
                                   int max_turns, double DPhi, farray BR, farray BZ,
                                   farray BPhi, farray R_grid, farray Z_grid,
                                   farray Phi_grid, farray wall_phi_centers,
                                   farray wall_R, farray wall_Z, int n_threads) {
    n_threads = resolve_threads(n_threads);
    const ConnectionDims dims =
        check_connection_args(R_seeds, Z_seeds, phi_start, max_turns, DPhi, BR, BZ, BPhi,
                              R_grid, Z_grid, Phi_grid, wall_phi_centers, wall_R, wall_Z);
    const py::ssize_t N = dims.N;
    darray L_fwd = new_f64_nofill({N});
    darray L_bwd = new_f64_nofill({N});
    // Each direction has its own hit point and reason, so a seed can end on the wall one way and
    // run out of turns the other. None of these arrays is filled beforehand.
    darray R_hit_fwd = new_f64_nofill({N});
    darray Z_hit_fwd = new_f64_nofill({N});
    darray phi_hit_fwd = new_f64_nofill({N});
    darray R_hit_bwd = new_f64_nofill({N});
    darray Z_hit_bwd = new_f64_nofill({N});
    darray phi_hit_bwd = new_f64_nofill({N});
    // Integer codes tell the cases apart where the coordinates cannot: a hit on the wall and an
    // exit from the grid can both come with finite positions.
    iarray term_type_fwd = new_i32_nofill({N});
    iarray term_type_bwd = new_i32_nofill({N});
    const ConnectionPtrs p = connection_ptrs(R_seeds, Z_seeds, BR, BZ, BPhi, R_grid,
                                             Z_grid, Phi_grid, wall_phi_centers,
                                             wall_R, wall_Z, dims.grid);
    const quix::FieldGrid& f = p.field;
    // The eight double outputs share one pointer type, so exchanging two of them would compile and
    // silently return the wrong quantity. Their order here has to follow the kernel's declaration.
    quix::trace_wall_hits_twall(
        p.R_seeds, p.Z_seeds, dims.N, phi_start, max_turns, DPhi, f.BR, f.BZ, f.BPhi,
        f.R_grid, f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi,
        p.wall_phi_centers, dims.wall.n_phi_wall, p.wall_R, p.wall_Z,
        dims.wall.n_theta_wall, n_threads, ptr(L_fwd), ptr(L_bwd), ptr(R_hit_fwd),
        ptr(Z_hit_fwd), ptr(phi_hit_fwd), ptr(R_hit_bwd), ptr(Z_hit_bwd),
        ptr(phi_hit_bwd), ptr(term_type_fwd), ptr(term_type_bwd));
    // Python callers unpack this tuple by position: lengths first, then the forward hit, the
    // backward hit and the two codes. New results should go at the end.
    return py::make_tuple(L_fwd, L_bwd, R_hit_fwd, Z_hit_fwd, phi_hit_fwd, R_hit_bwd,
                          Z_hit_bwd, phi_hit_bwd, term_type_fwd, term_type_bwd);
}

}  // namespace

void register_trace_connection_length_twall(py::module_& m) {
    // The 1e30 sentinel is an ordinary finite number, so callers must mask it before averaging or
    // adding lengths; one such entry swamps any real length in a sum.
    m.def("trace_connection_length_twall", &py_trace_connection_length_twall,
          "Compute connection length (forward + backward) for each seed against "
          "toroidal wall.\n"
          "Returns (L_fwd, L_bwd) in metres; sentinel=1e30 means no termination "
          "within max_turns.",
          py::arg("R_seeds"), py::arg("Z_seeds"), py::arg("phi_start"),
          py::arg("max_turns"), py::arg("DPhi"), py::arg("BR"), py::arg("BZ"),
          py::arg("BPhi"), py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          py::arg("wall_phi_centers"), py::arg("wall_R"), py::arg("wall_Z"),
          py::arg("n_threads") = -1);
}

void register_trace_wall_hits_twall(py::module_& m) {
    // The argument list equals that of trace_connection_length_twall, and the first two results
    // have the same meaning, so a caller can switch between them without rearranging the call.
    m.def("trace_wall_hits_twall", &py_trace_wall_hits_twall,
          "Like trace_connection_length_twall but also returns wall-hit "
          "coordinates.\n"
          "Returns (L_fwd, L_bwd, R_hit_fwd, Z_hit_fwd, phi_hit_fwd,\n"
          "                       R_hit_bwd, Z_hit_bwd, phi_hit_bwd,\n"
          "                       term_type_fwd, term_type_bwd).\n"
          "term_type: 0=no hit, 1=wall polygon, 2=field grid exit, 3=non-finite.\n"
          "NaN hit coords when term_type=0.",
          py::arg("R_seeds"), py::arg("Z_seeds"), py::arg("phi_start"),
          py::arg("max_turns"), py::arg("DPhi"), py::arg("BR"), py::arg("BZ"),
          py::arg("BPhi"), py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          py::arg("wall_phi_centers"), py::arg("wall_R"), py::arg("wall_Z"),
          py::arg("n_threads") = -1);
}

}  // namespace quix::wrap
