#include "field/interleaved.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "common/parallel.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quix {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

}  // namespace

InterleavedField interleave(const FieldGrid& g, int n_threads) {
    InterleavedField f;
    const long n = static_cast<long>(g.nR) * g.nZ * g.nPhi;
    f.nodes = n;
    const std::size_t bytes = static_cast<std::size_t>(4 * n) * sizeof(double);
    // A large copy starts on a 2 MB boundary and asks for huge pages: the
    // lines of a batch touch cells all over the grid, and with 4 kB pages
    // the address translations, not the loads, would bound the step rate.
    const std::size_t align = bytes >= HUGE_PAGE ? HUGE_PAGE : 64;
    void* p = nullptr;
    if (posix_memalign(&p, align, (bytes + align - 1) / align * align) != 0)
        throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (align == HUGE_PAGE) madvise(p, (bytes + align - 1) / align * align, MADV_HUGEPAGE);
#endif
    double* d = static_cast<double*>(p);
    f.raw.reset(d);
    // rows of R on the pool (each thread also touches its pages first)
    const long row = static_cast<long>(g.nZ) * g.nPhi;
    parallel_blocks(g.nR, n_threads, [&](int start, int end) {
        for (long i = start * row; i < end * row; ++i) {
            d[4 * i] = g.BR[i];
            d[4 * i + 1] = g.BZ[i];
            d[4 * i + 2] = g.BPhi[i];
            d[4 * i + 3] = 0.0;
        }
    });
    f.data = d;
    return f;
}

namespace {

struct Pin {
    const double* BR;
    const double* BZ;
    const double* BPhi;
    long nodes;
    std::weak_ptr<const InterleavedField> copy;
};

std::mutex& pins_mutex() {
    static std::mutex m;
    return m;
}

std::vector<Pin>& pins() {
    static std::vector<Pin> v;
    return v;
}

long node_count(const FieldGrid& g) { return static_cast<long>(g.nR) * g.nZ * g.nPhi; }

}  // namespace

std::shared_ptr<const InterleavedField> pin(const FieldGrid& g, int n_threads) {
    auto copy = std::make_shared<const InterleavedField>(interleave(g, n_threads));
    std::lock_guard<std::mutex> lock(pins_mutex());
    auto& v = pins();
    // drop expired entries and any earlier pin of the same arrays
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Pin& p) {
                return p.copy.expired() || (p.BR == g.BR && p.BZ == g.BZ && p.BPhi == g.BPhi);
            }),
            v.end());
    v.push_back(Pin{g.BR, g.BZ, g.BPhi, node_count(g), copy});
    return copy;
}

std::shared_ptr<const InterleavedField> pinned(const FieldGrid& g) {
    std::lock_guard<std::mutex> lock(pins_mutex());
    for (const Pin& p : pins())
        if (p.BR == g.BR && p.BZ == g.BZ && p.BPhi == g.BPhi && p.nodes == node_count(g))
            return p.copy.lock();
    return nullptr;
}

bool interleave_pays(const FieldGrid& g, double steps) {
    const double nodes = static_cast<double>(g.nR) * g.nZ * g.nPhi;
    return steps >= 4.0 * nodes;
}

}  // namespace quix
