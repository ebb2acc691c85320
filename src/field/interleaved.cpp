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

InterleavedField allocate_copy(std::size_t n_doubles) {
    InterleavedField f;
    const std::size_t bytes = n_doubles * sizeof(double);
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
    f.raw.reset(static_cast<double*>(p));
    f.data = f.raw.get();
    return f;
}

InterleavedField interleave(const FieldGrid& g, int n_threads) {
    const long n = static_cast<long>(g.nR) * g.nZ * g.nPhi;
    InterleavedField f = allocate_copy(static_cast<std::size_t>(4 * n));
    f.nodes = n;
    double* d = f.raw.get();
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
    return f;
}

namespace {

struct Pin {
    PinKey key;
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

bool same_arrays(const PinKey& a, const PinKey& b) {
    return a.kind == b.kind && a.c0 == b.c0 && a.c1 == b.c1 && a.c2 == b.c2;
}

long node_count(const FieldGrid& g) { return static_cast<long>(g.nR) * g.nZ * g.nPhi; }

}  // namespace

std::shared_ptr<const InterleavedField> register_pin(const PinKey& key,
                                                     std::shared_ptr<const InterleavedField> copy) {
    std::lock_guard<std::mutex> lock(pins_mutex());
    auto& v = pins();
    // drop expired entries and any earlier pin of the same arrays
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Pin& p) {
                return p.copy.expired() || same_arrays(p.key, key);
            }),
            v.end());
    v.push_back(Pin{key, copy});
    return copy;
}

std::shared_ptr<const InterleavedField> find_pin(const PinKey& key) {
    std::lock_guard<std::mutex> lock(pins_mutex());
    for (const Pin& p : pins())
        if (same_arrays(p.key, key) && p.key.size == key.size) return p.copy.lock();
    return nullptr;
}

std::shared_ptr<const InterleavedField> pin(const FieldGrid& g, int n_threads) {
    return register_pin(PinKey{0, g.BR, g.BZ, g.BPhi, node_count(g)},
                        std::make_shared<const InterleavedField>(interleave(g, n_threads)));
}

std::shared_ptr<const InterleavedField> pinned(const FieldGrid& g) {
    return find_pin(PinKey{0, g.BR, g.BZ, g.BPhi, node_count(g)});
}

bool interleave_pays(const FieldGrid& g, double steps) {
    const double nodes = static_cast<double>(g.nR) * g.nZ * g.nPhi;
    return steps >= 4.0 * nodes;
}

}  // namespace quix
