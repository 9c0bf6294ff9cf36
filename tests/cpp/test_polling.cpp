// Tests that every loop of the set algebra, the counts, the predicates and
// the measures checks its Poll while it works, and that a check that throws
// leaves no trace: both operands keep their codes and their layout, nothing
// leaks (checked under ASan), and the same call without interruption still
// gives the answer of an unpolled call. Each kernel (sparse merges, codes
// looked up in other containers, chunk kernels, stretches of two lattices
// written out as codes, compactness of each kind) gets operands that select
// it.
// Standalone: prints "N passed, M failed".
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/code_set.hpp"
#include "core/measures.hpp"
#include "core/region.hpp"
#include "interrupting_poll.hpp"

using quadrel::CodeSet;
using quadrel::Poll;
using u64 = std::uint64_t;

namespace {

CodeSet from_sorted(const std::vector<u64>& v) { return CodeSet::from_sorted_unique(v.data(), v.size()); }

// The members i * step + offset for i < n.
std::vector<u64> progression(u64 offset, u64 step, std::size_t n) {
    std::vector<u64> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = offset + i * step;
    return v;
}

// One full stretch: the members of lattice (k, r) in [lo, hi].
CodeSet one_run(u64 lo, u64 hi, unsigned k, u64 r) {
    CodeSet::Appender out;
    out.append_run(lo, hi, k, r);
    return out.finish();
}

CodeSet from_codes(std::vector<u64> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return CodeSet::from_sorted_unique(v.data(), v.size());
}

// Everything a set shows of itself: its codes and its layout.
struct Snapshot {
    std::vector<u64> codes;
    std::vector<u64> layout;  // kind, lo, hi, count of each container
    bool ok = false;

    explicit Snapshot(const CodeSet& s) : ok(s.check_invariants()) {
        if (s.size() <= 1000000) codes.assign(s.begin(), s.end());
        s.for_each_container([&](const CodeSet::Container& c) {
            layout.insert(layout.end(), {static_cast<u64>(c.kind), c.lo, c.hi, c.count});
        });
    }
    bool operator==(const Snapshot&) const = default;
};

// An operation's answer as numbers: the codes of a built set, or a count,
// or a truth value, or a ratio's bits.
using Answer = std::vector<u64>;
using Op = std::function<Answer(const CodeSet&, const CodeSet&, const Poll&)>;

Answer codes_of(const CodeSet& s) { return Answer(s.begin(), s.end()); }

u64 bits_of(double d) {
    u64 u;
    static_assert(sizeof u == sizeof d);
    __builtin_memcpy(&u, &d, sizeof u);
    return u;
}

struct NamedOp {
    const char* name;
    Op op;
};

const NamedOp kOps[] = {
    {"union", [](const CodeSet& a, const CodeSet& b, const Poll& p) { return codes_of(set_union(a, b, p)); }},
    {"intersection",
     [](const CodeSet& a, const CodeSet& b, const Poll& p) { return codes_of(set_intersection(a, b, p)); }},
    {"difference", [](const CodeSet& a, const CodeSet& b, const Poll& p) { return codes_of(set_difference(a, b, p)); }},
    {"difference reversed",
     [](const CodeSet& a, const CodeSet& b, const Poll& p) { return codes_of(set_difference(b, a, p)); }},
    {"symmetric difference",
     [](const CodeSet& a, const CodeSet& b, const Poll& p) { return codes_of(set_symmetric_difference(a, b, p)); }},
    {"intersection size",
     [](const CodeSet& a, const CodeSet& b, const Poll& p) { return Answer{intersection_size(a, b, p)}; }},
    {"union size", [](const CodeSet& a, const CodeSet& b, const Poll& p) { return Answer{union_size(a, b, p)}; }},
    {"is subset", [](const CodeSet& a, const CodeSet& b, const Poll& p) { return Answer{is_subset(a, b, p)}; }},
    {"is subset of the union",
     [](const CodeSet& a, const CodeSet& b, const Poll& p) {
         const CodeSet u = set_union(a, b);  // unpolled: only the test is measured
         return Answer{is_subset(a, u, p)};
     }},
    {"is subset of itself", [](const CodeSet& a, const CodeSet&, const Poll& p) { return Answer{is_subset(a, a, p)}; }},
    {"intersects", [](const CodeSet& a, const CodeSet& b, const Poll& p) { return Answer{intersects(a, b, p)}; }},
    {"compactness", [](const CodeSet& a, const CodeSet&, const Poll& p) { return Answer{bits_of(compactness_of(a, p))}; }},
};

// Operands that select one kernel, and the operations that run it over
// many codes (elsewhere an operation may stop at once, e.g. a subset test
// on a larger set, and need no check).
struct Shape {
    const char* name;
    CodeSet a, b;
    std::vector<std::string> ops;
};

std::vector<Shape> shapes() {
    std::vector<Shape> s;
    const std::vector<std::string> all = {"union", "intersection", "difference", "difference reversed",
                                          "symmetric difference", "intersection size", "union size",
                                          "is subset of the union", "is subset of itself", "intersects",
                                          "compactness"};
    // Codes no chunk gathers, interleaved: sparse merges.
    const u64 far = (u64{1} << 20) + 3;
    s.push_back({"sparse and sparse", from_sorted(progression(0, far, 6000)), from_sorted(progression(1, far, 4000)), all});
    // Dense chunks of one lattice (bitmaps, arrays): the chunk kernels. (A
    // test for a common code stops at the first: it gets disjoint chunks.)
    std::vector<std::string> all_but_intersects = all;
    std::erase(all_but_intersects, std::string("intersects"));
    s.push_back({"chunks", from_sorted(progression(0, 3, 300000)), from_sorted(progression(1, 2, 200000)),
                 all_but_intersects});
    // (Chunks of one lattice, every other position each: chunks of two
    // lattices that share no member are told apart from the lattices.)
    s.push_back({"disjoint chunks", from_sorted(progression(0, 8, 300000)), from_sorted(progression(4, 8, 300000)),
                 {"intersects", "intersection size"}});
    // Sparse codes against chunks: lookups, and codes joining chunks.
    s.push_back({"sparse against chunks", from_sorted(progression(5, 1001, 3000)),
                 from_sorted(progression(0, 3, 300000)),
                 {"union", "intersection", "difference", "difference reversed", "symmetric difference",
                  "intersection size", "is subset of the union"}});
    s.push_back({"sparse beside chunks", from_sorted(progression(5, 1001, 3000)),
                 from_sorted(progression(0, 7, 300000)), {"intersects"}});
    // A full stretch with codes off its lattice inside its range, against
    // codes both on and off it.
    {
        CodeSet a = one_run(0, 4 * 20000, 1, 0);
        for (u64 i = 0; i < 20000; i += 3) a.insert(4 * i + 2);
        std::vector<u64> vb;
        for (u64 i = 0; i < 6000; ++i) vb.push_back(i % 2 ? 12 * i + 1 : 40 * i);
        s.push_back({"full stretches and stray codes", std::move(a), from_codes(vb), all_but_intersects});
    }
    // Stretches on disjoint lattices of one stride: the union writes the
    // smaller out as codes.
    s.push_back({"stretches on disjoint lattices", one_run(0, 4 * 30000, 1, 0), one_run(1, 4 * 20000 + 1, 1, 1),
                 {"union", "symmetric difference"}});
    // A stride-1 stretch and a coarser one inside it: the finer less the
    // coarser is written chunk by chunk, ten chunks.
    s.push_back({"nested stretches", one_run(0, 600000, 0, 0), one_run(0, 600000, 1, 0), {"difference"}});
    // A stride-1 stretch across a trillion codes: compactness walks it from
    // hole to hole, thousands of stretches.
    s.push_back({"a stretch across holes", one_run(0, u64{1} << 40, 0, 0), CodeSet(), {"compactness"}});
    return s;
}

void interrupted_at_every_check(const NamedOp& op, const Shape& sh) {
    const Snapshot a0(sh.a), b0(sh.b);
    const Answer expected = op.op(sh.a, sh.b, quadrel::NO_POLL);

    g_interrupt_countdown = 0;
    g_checks = 0;
    const Answer counted = op.op(sh.a, sh.b, kInterruptingPoll);
    const std::size_t checks = g_checks;
    if (counted != expected || checks < 2) {
        std::printf("%s on %s: %zu checks, answer %s\n", op.name, sh.name, checks,
                    counted == expected ? "right" : "wrong");
    }
    CHECK(counted == expected);
    CHECK(checks >= 2);  // checked inside the loop, not only around it

    for (std::size_t n = 1; n <= checks; n += 1 + checks / 40) {
        g_interrupt_countdown = static_cast<long>(n);
        bool stopped = false;
        try {
            (void)op.op(sh.a, sh.b, kInterruptingPoll);
        } catch (const Interrupted&) {
            stopped = true;
        }
        g_interrupt_countdown = 0;
        CHECK(stopped);
        CHECK(Snapshot(sh.a) == a0 && Snapshot(sh.b) == b0);
    }
    // Past the last check it runs to the end again.
    g_interrupt_countdown = static_cast<long>(checks + 1);
    const Answer again = op.op(sh.a, sh.b, kInterruptingPoll);
    g_interrupt_countdown = 0;
    CHECK(again == expected);
}

int g_cases = 0;

void test_every_kernel_polls() {
    for (const Shape& sh : shapes()) {
        for (const std::string& name : sh.ops) {
            const NamedOp* found = nullptr;
            for (const NamedOp& op : kOps)
                if (name == op.name) found = &op;
            CHECK(found != nullptr);
            const NamedOp& op = *found;
            const int before = check::failed;
            interrupted_at_every_check(op, sh);
            ++g_cases;
            if (check::failed != before) std::printf("  in: %s on %s\n", op.name, sh.name);
        }
    }
    ++check::passed;
}

// The region operations and measures hand their poll down to the code sets
// (and answer at once on a level mismatch, without any check).
void test_regions_and_measures_pass_the_poll() {
    using quadrel::Region;
    const Region a{from_sorted(progression(0, 3, 6000)), 9};
    const Region b{from_sorted(progression(0, 5, 4000)), 9};
    const Region other_level{from_sorted(progression(0, 5, 4000)), 10};
    const std::vector<std::pair<const char*, std::function<void(const Poll&)>>> calls = {
        {"intersection_of", [&](const Poll& p) { (void)quadrel::intersection_of(a, b, p); }},
        {"union_of", [&](const Poll& p) { (void)quadrel::union_of(a, b, p); }},
        {"difference_of", [&](const Poll& p) { (void)quadrel::difference_of(a, b, p); }},
        {"symmetric_difference_of", [&](const Poll& p) { (void)quadrel::symmetric_difference_of(a, b, p); }},
        {"complement_in", [&](const Poll& p) { (void)quadrel::complement_in(b, a, p); }},
        {"is_subset_of", [&](const Poll& p) { (void)quadrel::is_subset_of(a, a, p); }},
        {"is_superset_of", [&](const Poll& p) { (void)quadrel::is_superset_of(a, a, p); }},
        {"intersects_with", [&](const Poll& p) { (void)quadrel::intersects_with(a, b, p); }},
        {"is_disjoint_from", [&](const Poll& p) { (void)quadrel::is_disjoint_from(a, b, p); }},
        {"jaccard_similarity", [&](const Poll& p) { (void)quadrel::jaccard_similarity(a, b, p); }},
        {"overlap_ratio", [&](const Poll& p) { (void)quadrel::overlap_ratio(a, b, p); }},
        {"compactness", [&](const Poll& p) { (void)quadrel::compactness(a, p); }},
    };
    for (const auto& [name, call] : calls) {
        g_interrupt_countdown = 1;
        bool stopped = false;
        try {
            call(kInterruptingPoll);
        } catch (const Interrupted&) {
            stopped = true;
        }
        g_interrupt_countdown = 0;
        if (!stopped) std::printf("%s never checked its poll\n", name);
        CHECK(stopped);
    }
    g_checks = 0;
    g_interrupt_countdown = 1;
    const bool answered = !quadrel::intersects_with(a, other_level, kInterruptingPoll) &&
                          quadrel::jaccard_similarity(a, other_level, kInterruptingPoll) == 0.0;
    g_interrupt_countdown = 0;
    CHECK(answered && g_checks == 0);
    ++check::passed;
}

}  // namespace

int main() {
    test_every_kernel_polls();
    test_regions_and_measures_pass_the_poll();
    std::printf("(%d operation and operand pairs)\n", g_cases);
    return check::finish();
}
