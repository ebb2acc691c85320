#include "common/isa.hpp"
#include "common/parallel.hpp"
#include "field/spline_rows.hpp"
#include "trace/lane_order.hpp"
#include "trace/lines_entry.hpp"

namespace quix::lines {

void poincare_on(const ModelChoice& m, const PoincareArgs& a, int N, int n_threads) {
    poincare_init(a, N);
    auto block = &baseline::poincare_block;
    if (isa::level() == isa::AVX512) block = &avx512::poincare_block;
    else if (isa::level() == isa::AVX2) block = &avx2::poincare_block;
    // the lane kernel: the spline model with fixed RK4 steps
    const bool lanes = m.kind == 1 && m.spline.nPhi > 1 && a.o.method == Method::RK4 &&
                       isa::lanes() != 1;
    // the interleaved coefficients: a pinned copy, or one of the call's own
    // when the run is long enough to repay it
    ModelChoice mc = m;
    std::shared_ptr<const InterleavedField> pinned;
    InterleavedField own;
    if (lanes) {
        pinned = pinned_spline(m.spline);
        const double steps = static_cast<double>(N) * a.turns * (2.0 * PI / a.o.step);
        if (pinned)
            mc.spline_copy = pinned->get();
        else if (interleave_spline_pays(m.spline, steps)) {
            own = interleave_spline(m.spline, n_threads);
            mc.spline_copy = own.get();
        }
    }
    parallel_blocks(N, n_threads, [&](int start, int end) {
        if (lanes) {
            const std::vector<int> order = locality_order(a.R0, a.Z0, start, end);
            block(mc, a, start, end, order.data());
        } else {
            block(m, a, start, end, nullptr);
        }
    });
}

}  // namespace quix::lines
