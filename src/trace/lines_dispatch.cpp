#include "common/isa.hpp"
#include "common/parallel.hpp"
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
    parallel_blocks(N, n_threads, [&](int start, int end) {
        if (lanes) {
            const std::vector<int> order = locality_order(a.R0, a.Z0, start, end);
            block(m, a, start, end, order.data());
        } else {
            block(m, a, start, end, nullptr);
        }
    });
}

}  // namespace quix::lines
