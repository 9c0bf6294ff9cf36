// The walks of code_lookup.hpp.
#include "core/code_lookup.hpp"

#include "core/containers/kinds.hpp"

namespace quadrel {

namespace {

using bucket_sort::Probe;
using containers::Kind;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

// Answers sorted stretches of probes as a walk over the containers passes
// them; stretches come in ascending order, so the walk only moves on.
class Walk {
public:
    Walk(const CodeSet& set, bool* found) noexcept : cursor_(set), found_(found) { enter(cursor_.get()); }

    void operator()(const Probe* p, std::size_t m) noexcept {
        for (std::size_t i = 0; i < m; ++i) {
            const u64 q = p[i].code;
            while (c_ != nullptr && c_->hi < q) {
                cursor_.advance();
                enter(cursor_.get());
            }
            bool in = false;
            if (c_ != nullptr && q >= c_->lo) {
                if (codes_ != nullptr) {
                    // q <= hi, the last code: the merge stops inside.
                    while (codes_[j_] < q) ++j_;
                    in = codes_[j_] == q;
                } else {
                    in = containers::contains(*c_, q);
                }
            }
            found_[p[i].at] = in;
        }
    }

private:
    void enter(const CodeSet::Container* c) noexcept {
        c_ = c;
        codes_ = c != nullptr && c->kind == Kind::sparse ? c->codes() : nullptr;
        j_ = 0;
    }

    ContainerCursor cursor_;
    bool* found_;
    const CodeSet::Container* c_ = nullptr;
    const u64* codes_ = nullptr;  // the sparse container's codes, else null
    u32 j_ = 0;                    // where the merge with them stands
};

}  // namespace

bool walk_pays(const CodeSet& set, std::size_t n) noexcept {
    if (n < kWalkProbes) return false;
    const std::size_t containers = set.container_count();
    return containers >= kWalkContainers && n / 2 >= containers;
}

void contains_by_walk(const CodeSet& set, Probe* probes, std::size_t n, bool* found, Pacer& pace) {
    bucket_sort::Sorter<Probe> sorter(pace);
    for (std::size_t lo = 0; lo < n; lo += kWalkBlock) {
        const std::size_t m = n - lo < kWalkBlock ? n - lo : kWalkBlock;
        Walk walk(set, found);
        sorter.run(probes + lo, m, nullptr, true, walk);
    }
}

}  // namespace quadrel
