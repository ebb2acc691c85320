// Field-line tracers on either field model (trilinear samples or tricubic
// spline coefficients) with fixed RK4 or error-controlled steps, and the
// spline coefficients themselves.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "field/field.hpp"
#include "field/linear_model.hpp"
#include "field/spline.hpp"
#include "field/spline_model.hpp"
#include "field/wall_index.hpp"
#include "tangent/classify.hpp"
#include "module/core/core_bindings.hpp"
#include "module/wrap_common.hpp"
#include "trace/lines.hpp"
#include "trace/lines_entry.hpp"

namespace quix::core {

namespace {

using f64array = py::array_t<double, INPUT>;

// Reaches Python as a ValueError. The noreturn mark matters to callers such as model_args, where
// the last branch ends here without giving `expected` a value.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// Narrows an array length to the int the kernels count with, refusing a length that would wrap in
// the cast; 2^31 - 1 is the largest accepted.
int size32(py::ssize_t n, const char* name) {
    if (n > std::numeric_limits<int32_t>::max())
        bad(std::string(name) + " must have fewer than 2^31 entries");
    return static_cast<int>(n);
}

// The field arrays of one call: the model kind and its three arrays over
// the axes. Kept alive by the caller's arguments for the whole call.
struct ModelArgs : lines::ModelChoice {
    // spline.Phi_grid points into this vector, so it has to live as long as the grid is used.
    // Being shared, it stays at one address when a ModelArgs is copied or moved. Null for the
    // other two kinds.
    std::shared_ptr<std::vector<double>> ghost_phi;  // cubic-sym: the ghost phi axis
};

// Checks the axes and the three field arrays against each other and returns pointers into them,
// not copies. The kind decides how many values each array must hold: node samples for the linear
// model, spline coefficients for the two cubic ones. The array sizes are compared only after the
// kind is known, and the grids are filled last, so no pointer is handed on before its size has
// been checked.
ModelArgs model_args(const std::string& kind, const f64array& c0, const f64array& c1,
                     const f64array& c2, const f64array& R, const f64array& Z,
                     const f64array& Phi) {
    if (R.ndim() != 1 || Z.ndim() != 1 || Phi.ndim() != 1)
        bad("R, Z and Phi must be 1-D axes");
    const int nR = size32(R.shape(0), "R"), nZ = size32(Z.shape(0), "Z"),
              nPhi = size32(Phi.shape(0), "Phi");
    if (nR < 2 || nZ < 2 || nPhi < 1) bad("the grid needs at least 2 x 2 x 1 nodes");
    std::size_t expected;
    ModelArgs a{};
    if (kind == "linear") {
        a.kind = 0;
        // The cast comes first so that the whole product is formed in size_t; 2000 x 2000 x 1000
        // nodes would already overflow an int.
        expected = static_cast<std::size_t>(nR) * nZ * nPhi;
    } else if (kind == "cubic") {
        a.kind = 1;
        expected = spline_coef_size(nR, nZ, nPhi);
    } else if (kind == "cubic-sym") {
        // Phi: the half period [0, P/2], nH + 1 uniform planes; coefficients
        // over nH + 3 slots (planes -1 .. nH + 1)
        a.kind = 2;
        if (nPhi < 2) bad("a stellarator-symmetric field needs at least 2 phi planes");
        const double* ph = Phi.data();
        // The spacing is taken from the first two planes and reused for the whole ghost axis,
        // which is why the planes have to be uniform. The negated comparison below also refuses a
        // NaN spacing.
        const double h = ph[1] - ph[0];
        if (ph[0] != 0.0 || !(h > 0) || !std::isfinite(ph[nPhi - 1]))
            bad("Phi of a stellarator-symmetric field must run from 0 over half the period");
        const int nH = nPhi - 1;
        // R and Z each carry two more coefficients than nodes. With nR = nZ = 10 and nPhi = 4, nH
        // is 3 and each array must hold 12 * 12 * 6 = 864 values.
        expected = static_cast<std::size_t>(nR + 2) * (nZ + 2) * (nH + 3);
        a.period = 2.0 * ph[nPhi - 1];
        // The axis starts one plane before 0. Planes 0, 0.1, 0.2, 0.3 give a period of 0.6 and
        // seven entries from -0.1 to 0.5, one more than the six phi slots of the coefficients.
        a.ghost_phi = std::make_shared<std::vector<double>>(nH + 4);
        for (int k = 0; k < nH + 4; ++k) (*a.ghost_phi)[k] = (k - 1) * h;
    } else {
        bad("model must be 'linear', 'cubic' or 'cubic-sym'");
    }
    // Only the total count is compared, so a flat array and a three-dimensional one of the same
    // size are both taken.
    for (const f64array* c : {&c0, &c1, &c2})
        if (static_cast<std::size_t>(c->size()) != expected)
            bad("field arrays do not match the grid (expected " + std::to_string(expected) +
                " values each)");
    // Both the sample grid and the spline grid are filled whatever the kind, over the same memory;
    // the kind tells the reader which of the two applies.
    a.grid = FieldGrid{c0.data(), c1.data(), c2.data(), R.data(), nR,
                       Z.data(),  nZ,        Phi.data(), nPhi};
    a.spline = SplineGrid{c0.data(), c1.data(), c2.data(), R.data(), nR,
                          Z.data(),  nZ,        Phi.data(), nPhi};
    // Only the spline view changes to the ghost axis. Its nPhi becomes nH + 4, so code after this
    // point must not take it for the number of planes the caller passed.
    if (a.kind == 2) {
        a.spline.Phi_grid = a.ghost_phi->data();
        a.spline.nPhi = static_cast<int>(a.ghost_phi->size());
    }
    return a;
}

using lines::with_model;

// Turns the method name and step settings into checked options. The tests are written as negated
// comparisons or with isfinite, so NaN fails them. step and h_max are checked for both methods,
// which means an rk4 call still has to pass an h_max of at least MIN_STEP; tol is checked for
// dopri5 alone and stored as given for rk4.
lines::Options options(const std::string& method, double step, double tol, double h_max) {
    lines::Options o{};
    if (method == "rk4")
        o.method = lines::Method::RK4;
    else if (method == "dopri5")
        o.method = lines::Method::DOPRI5;
    else
        bad("method must be 'rk4' or 'dopri5'");
    if (!(std::isfinite(step) && step > 0)) bad("step must be finite and positive");
    // fixed steps of 1e-14 rad or less could never finish a line
    if (o.method == lines::Method::RK4 && step <= 1e-14) bad("step must be greater than 1e-14");
    if (o.method == lines::Method::DOPRI5 && !(std::isfinite(tol) && tol > 0))
        bad("tol must be finite and positive");
    if (!(std::isfinite(h_max) && h_max >= lines::MIN_STEP))
        bad("h_max must be finite and at least 1e-9");
    o.step = step;
    o.tol = tol;
    o.h_max = h_max;
    return o;
}

// Refuses a line of more steps than any run can take (the limit of
// wrap::check_line_steps): a line over `length` rad takes |length|/step
// fixed RK4 steps, and at least |length|/h_max error-controlled ones.
// `what` names the length by the caller's parameters ("2*pi*turns").
void check_line(const lines::Options& o, double length, const std::string& what) {
    // The label below follows the same choice as the divisor, so the message names the parameter
    // the caller has to change. For example, 1000 turns at an rk4 step of 0.01 count as about
    // 628,000 steps.
    const bool rk4 = o.method == lines::Method::RK4;
    wrap::check_line_steps<std::invalid_argument>(length, rk4 ? o.step : o.h_max,
                                                  what + (rk4 ? " / step" : " / h_max"));
}

// A wall and its index, built once per call.
struct WallArgs {
    // Holds raw pointers to whichever index is set below. The indexes live on the heap, so moving
    // a WallArgs leaves those pointers valid, but the struct has to outlive every use of w.
    lines::Wall w;
    std::unique_ptr<PolygonIndex> poly;
    std::unique_ptr<ToroidalWallIndex> tor;
};

lines::Wall wall_view(const f64array& wR, const f64array& wZ, const f64array& centers);

// Ends in one of three states: no wall, with both indexes null; a single polygon, with poly set;
// or a toroidal wall, with tor set. n and n_phi from wall_view decide which, so an n_phi of 0 is
// what marks the single polygon. The indexes keep pointers to the vertex arrays rather than
// copies, and the caller's arrays must therefore stay alive too.
WallArgs wall_args(const f64array& wR, const f64array& wZ, const f64array& centers) {
    WallArgs a;
    a.w = wall_view(wR, wZ, centers);
    if (a.w.n > 0 && a.w.n_phi == 0) {
        a.poly = std::make_unique<PolygonIndex>(a.w.R, a.w.Z, a.w.n);
        a.w.poly = a.poly.get();
    } else if (a.w.n > 0) {
        a.tor = std::make_unique<ToroidalWallIndex>(a.w.centers, a.w.R, a.w.Z, a.w.n_phi, a.w.n);
        a.w.tor = a.tor.get();
    }
    return a;
}

// Reads the wall's form from the number of dimensions: 1-D arrays are one polygon, and 2-D arrays
// hold one polygon per row. The result borrows the arrays' memory and carries no index; wall_args
// adds that.
lines::Wall wall_view(const f64array& wR, const f64array& wZ, const f64array& centers) {
    lines::Wall w;
    // Two empty arrays mean no wall, and the centre angles are then not looked at. If just one is
    // empty, the size test below refuses it.
    if (wR.size() == 0 && wZ.size() == 0) return w;
    if (wR.ndim() != wZ.ndim() || wR.size() != wZ.size())
        bad("wall_R and wall_Z must have one shape");
    if (wR.ndim() == 1) {
        if (centers.size() != 0) bad("a one-polygon wall takes no centre angles");
        w.n = size32(wR.shape(0), "wall");
    } else if (wR.ndim() == 2) {
        if (centers.ndim() != 1 || centers.shape(0) != wR.shape(0))
            bad("a toroidal wall needs one centre angle per polygon");
        // Shape (8, 100) gives n_phi = 8 polygons of n = 100 vertices. A single row still counts
        // as a toroidal wall, with n_phi = 1.
        w.n = size32(wR.shape(1), "wall");
        w.n_phi = size32(wR.shape(0), "wall");
        w.centers = centers.data();
    } else {
        bad("wall_R must be 1-D or 2-D");
    }
    // Fewer than three vertices enclose no area, so no point could be inside.
    if (w.n < 3) bad("a wall polygon needs at least 3 vertices");
    w.R = wR.data();
    w.Z = wZ.data();
    return w;
}

// N is written only once the shapes agree. No seeds at all is accepted and leads to outputs of
// length 0.
void seeds(const f64array& R0, const f64array& Z0, int& N) {
    if (R0.ndim() != 1 || Z0.ndim() != 1 || R0.shape(0) != Z0.shape(0))
        bad("R0 and Z0 must be 1-D of one length");
    N = size32(R0.shape(0), "R0");
}

// Sets the pattern that the other tracers here follow: check the model, then the seeds, the
// scalars, the step options and the wall, refuse a line that is too long, and only then allocate
// the outputs and run the kernel. Bad input thus costs no large allocation. counts has one entry
// per seed and section, and R and Z have `turns` slots for each of those.
py::tuple py_poincare(const std::string& kind, f64array c0, f64array c1, f64array c2,
                      f64array R, f64array Z, f64array Phi, f64array R0, f64array Z0,
                      f64array sections, int turns, int direction, const std::string& method,
                      double step, double tol, double h_max, f64array wall_R, f64array wall_Z,
                      f64array wall_centers, int n_threads) {
    const ModelArgs a = model_args(kind, c0, c1, c2, R, Z, Phi);
    int N;
    seeds(R0, Z0, N);
    if (sections.ndim() != 1 || sections.shape(0) < 1) bad("sections must be 1-D, not empty");
    const int n_sec = size32(sections.shape(0), "sections");
    for (int k = 0; k < n_sec; ++k)
        if (!std::isfinite(sections.data()[k])) bad("sections must be finite");
    if (turns < 0) bad("turns must be >= 0");
    // Multiplied as doubles, so the test itself cannot overflow. A million seeds, 10 sections and
    // 100,000 turns come to exactly 1e12 and still pass.
    if (static_cast<double>(N) * n_sec * turns > 1e12) bad("too many crossings to record");
    const lines::Options o = options(method, step, tol, h_max);
    const WallArgs wa = wall_args(wall_R, wall_Z, wall_centers);
    // A reference into wa, whose indexes the kernel reads; wa must stay in scope until the kernel
    // returns.
    const lines::Wall& w = wa.w;
    check_line(o, wrap::turns_angle(turns), "2*pi*turns");
    // The planes of a section are phs + 2*pi*n for phs in [0, 2*pi], as the
    // start angle: far from it the turn index n would not fit an int.
    std::vector<double> phs(sections.data(), sections.data() + n_sec);
    // Wraps the copy, since sections may be the caller's own array, taken without conversion, and
    // must not change.
    for (double& x : phs) x = mod2pi(x);
    py::array_t<int32_t> counts({static_cast<py::ssize_t>(N), static_cast<py::ssize_t>(n_sec)});
    const std::vector<py::ssize_t> shape{N, n_sec, turns};
    // pybind11 allocates arrays from a shape without filling them, so whatever a caller may read
    // has to be written by the kernel.
    py::array_t<double> Rout(shape), Zout(shape);
    const lines::PoincareArgs pa{R0.data(), Z0.data(), phs.data(), n_sec, turns,
                                 direction, o, w, counts.mutable_data(), Rout.mutable_data(),
                                 Zout.mutable_data()};
    lines::poincare_on(a, pa, N, n_threads);
    return py::make_tuple(counts, Rout, Zout);
}

// Applies the map over `span` up to `iterates` times to each seed. The sign of span gives the
// direction, so there is no direction argument as in py_poincare, and a zero span is refused
// because it would never advance. Zero iterates is valid and gives R and Z of shape (N, 0).
py::tuple py_span_map(const std::string& kind, f64array c0, f64array c1, f64array c2,
                      f64array R, f64array Z, f64array Phi, f64array R0, f64array Z0,
                      double phi0, double span, int iterates, const std::string& method,
                      double step, double tol, double h_max, f64array wall_R, f64array wall_Z,
                      f64array wall_centers, int n_threads) {
    const ModelArgs a = model_args(kind, c0, c1, c2, R, Z, Phi);
    int N;
    seeds(R0, Z0, N);
    if (!std::isfinite(phi0)) bad("phi0 must be finite");
    if (!std::isfinite(span) || span == 0.0) bad("span must be finite and non-zero");
    if (iterates < 0) bad("iterates must be >= 0");
    const lines::Options o = options(method, step, tol, h_max);
    const WallArgs wa = wall_args(wall_R, wall_Z, wall_centers);
    const lines::Wall& w = wa.w;
    // The limit applies to the whole line, all iterates together, and not to a single span. The
    // factor is cast first so that the length is formed as a double.
    check_line(o, static_cast<double>(iterates) * span, "iterates*|span|");
    py::array_t<int32_t> counts(N);
    const std::vector<py::ssize_t> shape{N, iterates};
    py::array_t<double> Rout(shape), Zout(shape);
    // with_model hands the lambda a factory for the model that a.kind selects. The lambda is
    // generic, so the kernel is compiled separately for each model type.
    with_model(a, [&](auto make) {
        lines::span_map(make, R0.data(), Z0.data(), N, phi0, span, iterates, o, w, n_threads,
                        counts.mutable_data(), Rout.mutable_data(), Zout.mutable_data());
    });
    return py::make_tuple(counts, Rout, Zout);
}

// Follows each seed in both directions and returns five results for each: length, the R, Z and phi
// of the stop point, and a stop code. max_turns sets the length that is checked against the step
// limit.
py::tuple py_connection(const std::string& kind, f64array c0, f64array c1, f64array c2,
                        f64array R, f64array Z, f64array Phi, f64array R0, f64array Z0,
                        double phi0, int max_turns, const std::string& method, double step,
                        double tol, double h_max, f64array wall_R, f64array wall_Z,
                        f64array wall_centers, int n_threads) {
    const ModelArgs a = model_args(kind, c0, c1, c2, R, Z, Phi);
    int N;
    seeds(R0, Z0, N);
    if (!std::isfinite(phi0)) bad("phi0 must be finite");
    if (max_turns < 0) bad("max_turns must be >= 0");
    const lines::Options o = options(method, step, tol, h_max);
    const WallArgs wa = wall_args(wall_R, wall_Z, wall_centers);
    const lines::Wall& w = wa.w;
    check_line(o, wrap::turns_angle(max_turns), "2*pi*max_turns");
    py::array_t<double> Lf(N), Lb(N), Rf(N), Zf(N), pf(N), Rb(N), Zb(N), pb(N);
    py::array_t<int32_t> sf(N), sb(N);
    with_model(a, [&](auto make) {
        // The outputs are passed by position and the tuple below repeats the same order. Eight of
        // them share one type, so swapping two would compile and silently mislabel the results.
        lines::connection(make, R0.data(), Z0.data(), N, phi0, max_turns, o, w, n_threads,
                          Lf.mutable_data(), Lb.mutable_data(), Rf.mutable_data(),
                          Zf.mutable_data(), pf.mutable_data(), Rb.mutable_data(),
                          Zb.mutable_data(), pb.mutable_data(), sf.mutable_data(),
                          sb.mutable_data());
    });
    return py::make_tuple(Lf, Lb, Rf, Zf, pf, Rb, Zb, pb, sf, sb);
}

// Runs in two stages: the kernel searches from each seed and leaves a 2 x 2 tangent map with a
// convergence flag, then a serial loop here classifies the converged points from that map. No wall
// is involved, so a search is not limited by one. span is the period of the points sought and may
// be negative.
py::tuple py_fixed_points(const std::string& kind, f64array c0, f64array c1, f64array c2,
                          f64array R, f64array Z, f64array Phi, f64array R0, f64array Z0,
                          double phi0, double span, int max_iter, double newton_tol,
                          const std::string& method, double step, double tol, double h_max,
                          int n_threads) {
    const ModelArgs a = model_args(kind, c0, c1, c2, R, Z, Phi);
    int N;
    seeds(R0, Z0, N);
    if (!std::isfinite(phi0)) bad("phi0 must be finite");
    if (!std::isfinite(span) || span == 0.0) bad("span must be finite and non-zero");
    if (max_iter < 0) bad("max_iter must be >= 0");
    if (!(std::isfinite(newton_tol) && newton_tol > 0)) bad("newton_tol must be positive");
    const lines::Options o = options(method, step, tol, h_max);
    check_line(o, span, "|span|");
    // The smaller of the first R and the first Z spacing; 0.01 and 0.02 give 0.01. Index 1 exists
    // because model_args refused axes of fewer than two nodes.
    const double h_min = std::min(std::fabs(R.data()[1] - R.data()[0]),
                                  std::fabs(Z.data()[1] - Z.data()[0]));
    py::array_t<double> Rout(N), Zout(N), res(N), eig_r({N, 2}), eig_i({N, 2});
    py::array_t<double> DPm({static_cast<py::ssize_t>(N), py::ssize_t{2}, py::ssize_t{2}});
    py::array_t<int32_t> conv(N), ptype(N);
    with_model(a, [&](auto make) {
        lines::fixed_points(make, R0.data(), Z0.data(), N, phi0, span, h_min, max_iter,
                            newton_tol, o, n_threads, Rout.mutable_data(), Zout.mutable_data(),
                            res.mutable_data(), conv.mutable_data(), DPm.mutable_data());
    });
    // The maps are stored seed after seed, four values each, so seed i starts at M + 4*i; its two
    // eigenvalues start at 2*i in both the real and the imaginary array.
    const double* M = DPm.data();
    double* er = eig_r.mutable_data();
    double* ei = eig_i.mutable_data();
    int32_t* pt = ptype.mutable_data();
    const int32_t* cv = conv.data();
    for (int i = 0; i < N; ++i) {
        if (cv[i]) {
            pt[i] = classify_fixed_point(M + 4 * i, er + 2 * i, ei + 2 * i);
        } else {
            // These arrays were allocated unfilled, so a failed search needs explicit values here;
            // otherwise it would return whatever the memory held.
            pt[i] = -1;
            er[2 * i] = er[2 * i + 1] = ei[2 * i] = ei[2 * i + 1] = std::nan("");
        }
    }
    return py::make_tuple(Rout, Zout, res, conv, DPm, eig_r, eig_i, ptype);
}

// Does for either field model what trace_surface_metrics_batch_twall does for the trilinear one,
// with a choice of stepping method and a wall that may be left out or be a single polygon.
py::tuple py_surface_metrics(const std::string& kind, f64array c0, f64array c1, f64array c2,
                             f64array R, f64array Z, f64array Phi, f64array R0, f64array Z0,
                             double R_axis, double Z_axis, double phi0, int turns,
                             const std::string& method, double step, double tol, double h_max,
                             f64array wall_R, f64array wall_Z, f64array wall_centers,
                             int n_threads) {
    const ModelArgs a = model_args(kind, c0, c1, c2, R, Z, Phi);
    int N;
    seeds(R0, Z0, N);
    if (!std::isfinite(phi0) || !std::isfinite(R_axis) || !std::isfinite(Z_axis))
        bad("phi0, R_axis and Z_axis must be finite");
    // A transform is an angle per turn, so at least one turn is asked for.
    if (turns < 1) bad("turns must be >= 1");
    const lines::Options o = options(method, step, tol, h_max);
    const WallArgs wa = wall_args(wall_R, wall_Z, wall_centers);
    const lines::Wall& w = wa.w;
    check_line(o, wrap::turns_angle(turns), "2*pi*turns");
    py::array_t<double> iota(N), Bm(N), B2(N), Bmin(N), Bmax(N), JxB(N), tt(N);
    py::array_t<int32_t> alive(N);
    with_model(a, [&](auto make) {
        lines::surface_metrics(make, R0.data(), Z0.data(), N, R_axis, Z_axis, phi0, turns, o, w,
                               n_threads, iota.mutable_data(), Bm.mutable_data(),
                               B2.mutable_data(), Bmin.mutable_data(), Bmax.mutable_data(),
                               JxB.mutable_data(), tt.mutable_data(), alive.mutable_data());
    });
    return py::make_tuple(iota, Bm, B2, Bmin, Bmax, JxB, tt, alive);
}

// Follows each seed over repeated spans of `period` and stores rows of position and cumulative
// tangent map, thinned by stride to limit memory. The number of rows is fixed beforehand from
// max_returns, so lines that end early still occupy a full set of rows; alive has one flag per
// seed and row, while hit and term have one record per seed.
py::tuple py_tangent_growth(const std::string& kind, f64array c0, f64array c1, f64array c2,
                            f64array R, f64array Z, f64array Phi, f64array R0, f64array Z0,
                            double phi0, double period, int max_returns, int stride,
                            const std::string& method, double step, double tol, double h_max,
                            f64array wall_R, f64array wall_Z, f64array wall_centers,
                            bool stop_at_wall, int n_threads) {
    const ModelArgs a = model_args(kind, c0, c1, c2, R, Z, Phi);
    int N;
    seeds(R0, Z0, N);
    if (!std::isfinite(phi0)) bad("phi0 must be finite");
    if (!std::isfinite(period) || period == 0.0) bad("period must be finite and non-zero");
    if (max_returns < 0) bad("max_returns must be >= 0");
    if (stride < 1) bad("stride must be >= 1");
    // Rounds max_returns / stride up: 10 returns with stride 4 give (10 + 3) / 4 = 3 rows. The sum
    // is formed in long because two large ints could overflow.
    const long rows = (static_cast<long>(max_returns) + stride - 1) / stride;
    if (static_cast<double>(rows) * N * 4 > 1e10) bad("too many rows to record");
    // Cannot lose bits: with stride at least 1, rows is at most max_returns, itself an int.
    const int n_rows = static_cast<int>(rows);
    const lines::Options o = options(method, step, tol, h_max);
    const WallArgs wa = wall_args(wall_R, wall_Z, wall_centers);
    const lines::Wall& w = wa.w;
    // Every return is integrated whatever the stride, so the line length does not shrink with the
    // number of rows.
    check_line(o, static_cast<double>(max_returns) * period, "max_returns*|period|");
    // A braced shape needs a single element type for pybind11 to accept it, hence these copies as
    // ssize_t and the typed 2s and 4 below.
    const py::ssize_t n = N, m = n_rows;
    py::array_t<int32_t> k({n, m}), alive({n, m}), term(n);
    py::array_t<double> Rout({n, m}), Zout({n, m}), DPk({n, m, py::ssize_t{2}, py::ssize_t{2}});
    py::array_t<double> hit({n, py::ssize_t{4}});
    with_model(a, [&](auto make) {
        lines::tangent_growth(make, R0.data(), Z0.data(), N, phi0, period, max_returns, stride,
                              o, w, stop_at_wall, n_threads, n_rows, k.mutable_data(),
                              Rout.mutable_data(), Zout.mutable_data(), DPk.mutable_data(),
                              alive.mutable_data(), hit.mutable_data(), term.mutable_data());
    });
    return py::make_tuple(k, Rout, Zout, DPk, alive, hit, term);
}

// Carries two quantities along each line besides its position: the tangent map and a displacement
// that starts from dX0 and is driven by the second field. The base field and the perturbation are
// paired in one model object, so the kernel evaluates both through a single factory.
py::tuple py_perturbation_response(const std::string& kind, f64array c0, f64array c1,
                                   f64array c2, f64array p0, f64array p1, f64array p2,
                                   f64array R, f64array Z, f64array Phi, f64array R0,
                                   f64array Z0, f64array dX0, double phi0, double span,
                                   double dphi_out, const std::string& method, double step,
                                   double tol, double h_max, int n_threads) {
    const ModelArgs a = model_args(kind, c0, c1, c2, R, Z, Phi);
    // Uses the same kind and axes as the base field. The branches at the end can therefore test
    // a.kind alone and use a.period for both.
    const ModelArgs b = model_args(kind, p0, p1, p2, R, Z, Phi);
    int N;
    seeds(R0, Z0, N);
    if (dX0.ndim() != 2 || dX0.shape(0) != N || dX0.shape(1) != 2)
        bad("dX0 must have shape (N, 2)");
    if (!std::isfinite(phi0)) bad("phi0 must be finite");
    if (!std::isfinite(span)) bad("span must be finite");
    if (!std::isfinite(dphi_out) || dphi_out == 0.0) bad("dphi_out must be finite and non-zero");
    // One row more than the number of intervals, to hold both ends: a span of 1 with dphi_out =
    // 0.25 gives 5 rows, and a zero span gives 1. Kept as a double until it is bounded, since a
    // tiny dphi_out could make it far too large for an int, or infinite.
    const double rows_d = std::ceil(std::fabs(span) / std::fabs(dphi_out)) + 1;
    if (rows_d > 1e9 || rows_d * N > 1e9) bad("too many rows to record");
    const int n_rows = static_cast<int>(rows_d);
    // The spacing takes its sign from span and ignores the caller's: span = -2 with dphi_out = 0.5
    // gives d = -0.5.
    const double d = span < 0 ? -std::fabs(dphi_out) : std::fabs(dphi_out);
    const lines::Options o = options(method, step, tol, h_max);
    check_line(o, span, "|span|");
    const py::ssize_t n = N, m = n_rows;
    py::array_t<double> Rout({n, m}), Zout({n, m}), DP({n, m, py::ssize_t{2}, py::ssize_t{2}}),
        dX({n, m, py::ssize_t{2}});
    py::array_t<int32_t> alive({n, m});
    auto run = [&](auto make) {
        lines::perturbation_response(make, R0.data(), Z0.data(), dX0.data(), N, phi0, span, d,
                                     n_rows, o, n_threads, Rout.mutable_data(),
                                     Zout.mutable_data(), DP.mutable_data(), dX.mutable_data(),
                                     alive.mutable_data());
    };
    // with_model builds a model from one ModelArgs, while this kernel needs two fields, so the
    // choice by kind is spelled out here. The factories capture the grids by value, but the grids
    // still point into the argument arrays and, for kind 2, into the ghost axes owned by a and b.
    if (a.kind == 0) {
        const FieldGrid g = a.grid, gp = b.grid;
        run([g, gp] { return lines::Perturbed<LinearModel>{LinearModel(g), LinearModel(gp)}; });
    } else if (a.kind == 2) {
        const SplineGrid g = a.spline, gp = b.spline;
        const double P = a.period;
        run([g, gp, P] {
            return lines::Perturbed<SymSplineModel>{SymSplineModel(g, P), SymSplineModel(gp, P)};
        });
    } else {
        const SplineGrid g = a.spline, gp = b.spline;
        run([g, gp] { return lines::Perturbed<SplineModel>{SplineModel(g), SplineModel(gp)}; });
    }
    return py::make_tuple(Rout, Zout, DP, dX, alive);
}

// Converts samples of one field component, so a full field takes three calls. The result is flat
// and has spline_coef_size entries, the size model_args demands of each array for 'cubic' but not
// for 'cubic-sym'.
py::array_t<double> py_spline_coefficients(f64array values, int nR, int nZ, int nPhi) {
    if (nR < 2 || nZ < 2 || nPhi < 1) bad("the grid needs at least 2 x 2 x 1 nodes");
    // The first factor is cast so that the product is formed in ssize_t and a large grid cannot
    // wrap and match by accident.
    if (values.size() != static_cast<py::ssize_t>(nR) * nZ * nPhi)
        bad("values must have nR * nZ * nPhi entries");
    py::array_t<double> coef(static_cast<py::ssize_t>(spline_coef_size(nR, nZ, nPhi)));
    spline_coefficients(values.data(), nR, nZ, nPhi, coef.mutable_data());
    return coef;
}

// Evaluates the spline field point by point on the calling thread. The arrays go through the same
// model_args checks as in the tracers, so with stellsym the Phi axis must cover the half period
// starting at 0.
py::array_t<double> py_spline_eval(f64array cR, f64array cZ, f64array cPhi, f64array R,
                                   f64array Z, f64array Phi, f64array pts, bool grad,
                                   bool stellsym) {
    const ModelArgs a = model_args(stellsym ? "cubic-sym" : "cubic", cR, cZ, cPhi, R, Z, Phi);
    if (pts.ndim() != 2 || pts.shape(1) != 3) bad("points must have shape (n, 3): R, Z, phi");
    const py::ssize_t n = pts.shape(0);
    // Fixes the row length for the whole output, so points outside the grid take up a full row
    // too.
    const int width = grad ? 12 : 3;
    py::array_t<double> out({n, static_cast<py::ssize_t>(width)});
    double* o = out.mutable_data();
    const double* p = pts.data();
    const SplineEval ev(a.spline);
    const SymSplineModel sym(a.spline, a.period);
    const double nan = std::nan("");
    for (py::ssize_t i = 0; i < n; ++i) {
        double* row = o + i * width;
        if (!grad) {
            const bool ok = stellsym ? sym.eval(p[3 * i], p[3 * i + 1], p[3 * i + 2], row)
                                     : ev.eval(p[3 * i], p[3 * i + 1], p[3 * i + 2], row);
            // The whole row is overwritten on failure, so a caller sees NaN rather than unfilled
            // memory or a partial result.
            if (!ok) row[0] = row[1] = row[2] = nan;
            continue;
        }
        SplineSample s;
        const bool ok = stellsym ? sym.sample(p[3 * i], p[3 * i + 1], p[3 * i + 2], s)
                                 : ev.eval_grad(p[3 * i], p[3 * i + 1], p[3 * i + 2], s);
        if (!ok) {
            for (int k = 0; k < 12; ++k) row[k] = nan;
            continue;
        }
        // Columns are grouped by derivative first and component second: value, d/dR, d/dZ and
        // d/dphi start at 0, 3, 6 and 9. Component 1 of the phi derivative is thus column 10.
        for (int c = 0; c < 3; ++c) {
            row[c] = s.B[c];
            row[3 + c] = s.dR[c];
            row[6 + c] = s.dZ[c];
            row[9 + c] = s.dPhi[c];
        }
    }
    return out;
}

}  // namespace

// Publishes the functions above under their Python names. The py::arg names are matched to the C++
// parameters by position alone, so a new parameter has to be inserted at the same place in both
// lists. Where the names differ, as with pts and "points", the Python one is what callers use as a
// keyword.
void register_lines(py::module_& m) {
    m.def("spline_coefficients", &py_spline_coefficients,
          "Tricubic spline coefficients of one component sampled on an nR x nZ x nPhi grid.",
          py::arg("values"), py::arg("nR"), py::arg("nZ"), py::arg("nPhi"));
    m.def("spline_eval", &py_spline_eval,
          "Spline field at points (n, 3) of (R, Z, phi): (n, 3) values, or with grad=True\n"
          "(n, 12): values, d/dR, d/dZ, d/dphi (each BR, BZ, BPhi); NaN outside the grid.",
          py::arg("cBR"), py::arg("cBZ"), py::arg("cBPhi"), py::arg("R"), py::arg("Z"),
          py::arg("Phi"), py::arg("points"), py::arg("grad") = false,
          py::arg("stellsym") = false);
    // The wall arguments have no defaults here or in the other tracers that take them. A call
    // without a wall passes empty arrays, which wall_view reads as no wall.
    m.def("trace_poincare", &py_poincare,
          "Poincare sections on the linear or cubic model: (counts, R, Z).", py::arg("model"),
          py::arg("c0"), py::arg("c1"), py::arg("c2"), py::arg("R"), py::arg("Z"),
          py::arg("Phi"), py::arg("R0"), py::arg("Z0"), py::arg("sections"), py::arg("turns"),
          py::arg("direction"), py::arg("method"), py::arg("step"), py::arg("tol"),
          py::arg("h_max"), py::arg("wall_R"), py::arg("wall_Z"), py::arg("wall_centers"),
          py::arg("n_threads") = 0);
    m.def("trace_span_map", &py_span_map,
          "Iterates of the map over a toroidal span: (counts, R, Z).", py::arg("model"),
          py::arg("c0"), py::arg("c1"), py::arg("c2"), py::arg("R"), py::arg("Z"),
          py::arg("Phi"), py::arg("R0"), py::arg("Z0"), py::arg("phi0"), py::arg("span"),
          py::arg("iterates"), py::arg("method"), py::arg("step"), py::arg("tol"),
          py::arg("h_max"), py::arg("wall_R"), py::arg("wall_Z"), py::arg("wall_centers"),
          py::arg("n_threads") = 0);
    // Takes no wall arguments; positional calls modelled on trace_poincare would not fit.
    m.def("find_fixed_points", &py_fixed_points,
          "Periodic points of the map over span by Newton iteration with the tangent map:\n"
          "(R, Z, residual, converged, DPm (N, 2, 2), eig_r, eig_i, point_type), point_type\n"
          "1 for X points, 0 for other converged points, -1 where the search failed.",
          py::arg("model"), py::arg("c0"), py::arg("c1"), py::arg("c2"), py::arg("R"),
          py::arg("Z"), py::arg("Phi"), py::arg("R0"), py::arg("Z0"), py::arg("phi0"),
          py::arg("span"), py::arg("max_iter"), py::arg("newton_tol"), py::arg("method"),
          py::arg("step"), py::arg("tol"), py::arg("h_max"), py::arg("n_threads") = 0);
    m.def("trace_surface_metrics", &py_surface_metrics,
          "Rotational transform about an axis point and |B| statistics per line:\n"
          "(iota, B_mean, B2_mean, B_min, B_max, JxB_mean, turns_traced, alive).",
          py::arg("model"), py::arg("c0"), py::arg("c1"), py::arg("c2"), py::arg("R"),
          py::arg("Z"), py::arg("Phi"), py::arg("R0"), py::arg("Z0"), py::arg("R_axis"),
          py::arg("Z_axis"), py::arg("phi0"), py::arg("turns"), py::arg("method"),
          py::arg("step"), py::arg("tol"), py::arg("h_max"), py::arg("wall_R"),
          py::arg("wall_Z"), py::arg("wall_centers"), py::arg("n_threads") = 0);
    // stop_at_wall has no default, so each caller decides what a wall hit does to the line. The
    // result order in the text has to follow make_tuple in py_tangent_growth.
    m.def("trace_tangent_growth", &py_tangent_growth,
          "Cumulative tangent maps at returns k*span of each line, integrated once:\n"
          "(k, R, Z, DPk (N, rows, 2, 2), alive, hit (N, 4), term (N,)); term 0 none,\n"
          "1 wall, 2 grid or undefined field.",
          py::arg("model"), py::arg("c0"), py::arg("c1"), py::arg("c2"), py::arg("R"),
          py::arg("Z"), py::arg("Phi"), py::arg("R0"), py::arg("Z0"), py::arg("phi0"),
          py::arg("period"), py::arg("max_returns"), py::arg("stride"), py::arg("method"),
          py::arg("step"), py::arg("tol"), py::arg("h_max"), py::arg("wall_R"),
          py::arg("wall_Z"), py::arg("wall_centers"), py::arg("stop_at_wall"),
          py::arg("n_threads") = 0);
    // The perturbation arrays come before the axes because both fields share them; they must be of
    // the same model kind and size as c0, c1 and c2.
    m.def("trace_perturbation_response", &py_perturbation_response,
          "Each line with its tangent map and its first-order displacement under the\n"
          "perturbation field (p0, p1, p2), from dX0, recorded every dphi_out over span:\n"
          "(R, Z, DP (N, rows, 2, 2), dX (N, rows, 2), alive).",
          py::arg("model"), py::arg("c0"), py::arg("c1"), py::arg("c2"), py::arg("p0"),
          py::arg("p1"), py::arg("p2"), py::arg("R"), py::arg("Z"), py::arg("Phi"),
          py::arg("R0"), py::arg("Z0"), py::arg("dX0"), py::arg("phi0"), py::arg("span"),
          py::arg("dphi_out"), py::arg("method"), py::arg("step"), py::arg("tol"),
          py::arg("h_max"), py::arg("n_threads") = 0);
    m.def("trace_connection", &py_connection,
          "Connection lengths and stop points, forward and backward: (L_fwd, L_bwd, R_fwd,\n"
          "Z_fwd, phi_fwd, R_bwd, Z_bwd, phi_bwd, stop_fwd, stop_bwd).",
          py::arg("model"), py::arg("c0"), py::arg("c1"), py::arg("c2"), py::arg("R"),
          py::arg("Z"), py::arg("Phi"), py::arg("R0"), py::arg("Z0"), py::arg("phi0"),
          py::arg("max_turns"), py::arg("method"), py::arg("step"), py::arg("tol"),
          py::arg("h_max"), py::arg("wall_R"), py::arg("wall_Z"), py::arg("wall_centers"),
          py::arg("n_threads") = 0);
}

}  // namespace quix::core
