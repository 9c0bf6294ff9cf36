// CodeSet: an ordered set of distinct 64-bit grid codes that takes single
// insertions cheaply and does bulk work (building, set algebra, export) at
// the speed of contiguous arrays. Pure C++, no interpreter types.
//
// Layout: a fixed three-level tree. Codes live in sorted blocks; a node holds
// up to kNodeFanout blocks and each block's first code; the top level holds
// the nodes and each node's first code.
//
//   node_first_: [ f0      | f1      | ... ]      one entry per node
//   nodes_:      [ Node*   | Node*   | ... ]
//                   │
//                   ▼
//   Node { n, first[0..n), blk[0..n) }           first[j] == blk[j]->keys[0]
//                          │
//                          ▼
//   Block { n, keys[0..n) }                      n <= kBlockCapacity
//
// Invariants (check_invariants() verifies each one):
//   - every block holds 1..kBlockCapacity codes, strictly ascending;
//   - walking nodes in order and blocks in order within each node visits the
//     codes in strictly ascending order (block boundaries included);
//   - every node holds 1..kNodeFanout blocks, node.first[j] is the first code
//     of node.blk[j], and node_first_[i] is the first code of nodes_[i];
//   - node_first_ and nodes_ have equal length; an empty set has no nodes;
//   - size_ is the total number of codes.
//
// Sizes: a block of 128 codes is 1 KiB plus an 8-byte header, and the index
// costs 16 bytes per block, so a set built in bulk (full blocks) takes about
// 8.2 bytes per code. A single insertion into a full block moves codes into a
// sibling with room, or splits two full blocks into three of about 2/3 each;
// under random insertion blocks average about 83% full (about 10 bytes per
// code). A code past the end of a full block with no room after it, or below
// the whole set, starts a block of its own, so runs inserted in ascending or
// descending order leave full blocks behind. Larger blocks save little memory
// but make each insertion move more data and fetch more cache lines; smaller
// ones grow the index.
//
// Costs: contains() and insert() search three sorted arrays (top, node,
// block); insert() then moves at most one block's worth of codes, plus, on a
// split, one node's worth of index entries and, rarely, the top level (one
// entry per node, i.e. per ~13,000 codes). Bulk results are written through
// an Appender that fills blocks completely.
//
// Runs. Beside the plain codes (the tree above) the set keeps runs: a run is
// a lattice (stride 4^k, residue first mod 4^k, see code_runs.hpp) and the
// range [first, last]; it holds every member of its lattice in that range,
// that is every code at its stride that is not a hole. Its member count is
// stored with it. Dense data (rectangle walks, or codes given in bulk that
// follow each other at one stride) costs a run per stretch, 32 bytes,
// whatever its length; sparse data stays plain, as before.
//
// Layout rules (check_invariants() verifies each one):
//   - runs are sorted and their ranges disjoint: runs[i].last < runs[i+1].first;
//   - first and last of a run are members of its lattice, count is the number
//     of its members (counted arithmetically) and at least kMinRun;
//   - two neighbouring runs on one lattice do not touch (the member after the
//     first's last is not the second's first): touching runs are one run;
//   - no plain code is a member of any run. Plain codes may lie inside a
//     run's range (hole codes, codes off its residue): membership is
//     "a plain code, or a member of the run whose range holds the code".
// Several layouts can hold the same codes (a stretch can chain at more than
// one stride where holes fill a stride's digit), so a layout is not unique:
// equality compares members, and the operations keep layouts compact rather
// than canonical.
//
// Which codes become runs: the rectangle walk emits whole product blocks as
// runs; from_sorted_unique() finds chains of at least kMinRun codes that
// follow each other on one lattice (the stride is taken from the first
// step); set algebra works run against run and keeps runs; the Appender
// merges touching runs, takes a code that continues the open run into it,
// and writes runs that end up with fewer than kMinRun members as plain
// codes. Single insertions always go to the plain codes.
//
// Set algebra on runs: two runs on one lattice combine by their ranges.
// Lattices are nested, so runs on different lattices either share no member
// (residues disagree: the union keeps the larger as a run and writes the
// smaller's overlapping part as plain codes) or the coarser lies inside the
// finer (intersection: the coarser; union: the finer; difference finer minus
// coarser: plain codes). Writing a run out as plain codes is the one place
// where the set algebra can need memory in proportion to codes; it checks the
// memory budget first (MemoryShortage).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "core/code_runs.hpp"
#include "core/poll.hpp"

namespace quadrel {

namespace code_set_detail {

// Asks for the cache line holding p; no effect on the program's meaning.
inline void prefetch(const void* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// Number of entries of the ascending array a[0..n) that are below `key`
// (branch-free binary search: the loop always runs ceil(log2 n) times).
inline std::size_t count_below(const std::uint64_t* a, std::size_t n, std::uint64_t key) noexcept {
    if (n == 0) return 0;
    const std::uint64_t* base = a;
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half] < key ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - a) + (*base < key);
}

// Number of entries of the ascending array a[0..n) that are at most `key`.
inline std::size_t count_not_above(const std::uint64_t* a, std::size_t n, std::uint64_t key) noexcept {
    if (n == 0) return 0;
    const std::uint64_t* base = a;
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half] <= key ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - a) + (*base <= key);
}

}  // namespace code_set_detail

class CodeSet {
public:
    static constexpr std::size_t kBlockCapacity = 128;  // codes per block
    static constexpr std::size_t kNodeFanout = 128;     // blocks per node
    static constexpr std::uint64_t kMinRun = 8;         // fewer members: plain codes (a run is 32 bytes)

    // A run: every member of lattice (k, first mod 4^k) in [first, last].
    struct Run {
        std::uint64_t first;
        std::uint64_t last;
        std::uint64_t count;  // members, >= kMinRun
        unsigned k;           // stride 4^k
        std::uint64_t residue() const noexcept { return first & runs::low_mask(k); }
        bool holds(std::uint64_t code) const noexcept {
            return code >= first && code <= last && runs::is_member(code, k, residue());
        }
    };

    class const_iterator;
    using iterator = const_iterator;
    using value_type = std::uint64_t;
    using size_type = std::size_t;
    class Appender;

    CodeSet() noexcept = default;
    CodeSet(const CodeSet& other);
    CodeSet(CodeSet&& other) noexcept;
    CodeSet& operator=(const CodeSet& other);
    CodeSet& operator=(CodeSet&& other) noexcept;
    ~CodeSet();

    // p strictly ascending; chains of codes on one lattice become runs.
    static CodeSet from_sorted_unique(const std::uint64_t* p, std::size_t n);
    static CodeSet from_values(std::vector<std::uint64_t> v);  // any order, repeats allowed

    std::size_t size() const noexcept { return size_ + run_size_; }
    bool empty() const noexcept { return size() == 0; }
    bool contains(std::uint64_t code) const noexcept;
    bool insert(std::uint64_t code);  // true if new; on bad_alloc the set is unchanged
    void clear() noexcept;
    void swap(CodeSet& other) noexcept;

    // Every code, ascending, one at a time (run members generated on the way).
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    // f(const uint64_t* p, size_t n) on ascending chunks of every code.
    template <class F> void for_each_block(F f) const;

    // The layout, for writers of compact formats: on_run(const Run&) for each
    // run and on_codes(const uint64_t* p, size_t n) for ascending chunks of
    // plain codes, called in the order of each piece's first code. Plain
    // codes inside a run's range (never its members) come after that run.
    template <class OnRun, class OnCodes> void for_each_piece(OnRun on_run, OnCodes on_codes) const;
    const std::vector<Run>& runs() const noexcept { return runs_; }
    std::size_t plain_size() const noexcept { return size_; }
    // Codes in [lo, hi] (lo <= hi), by a walk over the pieces in the range.
    std::uint64_t count_in_range(std::uint64_t lo, std::uint64_t hi) const noexcept;

    std::size_t block_count() const noexcept;
    std::size_t memory_bytes() const noexcept;  // bytes requested from the allocator
    bool check_invariants() const;              // full walk; for tests and debugging

    friend bool operator==(const CodeSet& a, const CodeSet& b) noexcept;
    friend CodeSet set_union(const CodeSet& a, const CodeSet& b, const Poll& poll);
    friend CodeSet set_intersection(const CodeSet& a, const CodeSet& b, const Poll& poll);
    friend CodeSet set_difference(const CodeSet& a, const CodeSet& b, const Poll& poll);
    friend CodeSet set_symmetric_difference(const CodeSet& a, const CodeSet& b, const Poll& poll);
    friend std::size_t intersection_size(const CodeSet& a, const CodeSet& b, const Poll& poll);
    friend std::size_t union_size(const CodeSet& a, const CodeSet& b, const Poll& poll);
    friend bool is_subset(const CodeSet& a, const CodeSet& b, const Poll& poll);
    friend bool intersects(const CodeSet& a, const CodeSet& b, const Poll& poll);

private:
    struct Block {
        std::uint32_t n;
        std::uint64_t keys[kBlockCapacity];
    };

    // Owns its blocks blk[0..n). Arrays past n are left uninitialised.
    struct Node {
        std::uint32_t n = 0;
        std::uint64_t first[kNodeFanout];
        Block* blk[kNodeFanout];
        Node() noexcept {}
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;
        ~Node() { for (std::uint32_t j = 0; j < n; ++j) delete blk[j]; }
    };

    // Where a code is or would go: node, block within the node, and offset
    // within the block (the count of the block's codes below it).
    struct Pos {
        std::size_t ni, bi, k;
    };

    struct Cursor;  // forward reader used by the set algebra (code_set.cpp)
    template <bool kKeepA, bool kKeepB, bool kKeepBoth>
    static CodeSet merge(const CodeSet& a, const CodeSet& b, const Poll& poll);
    template <bool kKeepA, bool kKeepB, bool kKeepBoth, class Sink>
    static void sweep(const CodeSet& a, const CodeSet& b, Sink& out, const Poll& poll);
    template <bool kKeepA, bool kKeepB, bool kKeepBoth> static CodeSet hybrid(const CodeSet& a, const CodeSet& b, const Poll& poll);
    bool run_holds(std::uint64_t code) const noexcept;
    bool plain_contains(std::uint64_t code) const noexcept;
    friend double compactness_of(const CodeSet& s, const Poll& poll);
    static CodeSet intersect_by_lookup(const CodeSet& small, const CodeSet& large, const Poll& poll);
    static CodeSet subtract_by_lookup(const CodeSet& a, const CodeSet& large, const Poll& poll);
    static std::size_t count_common_by_lookup(const CodeSet& small, const CodeSet& large, bool stop_at_first,
                                              const Poll& poll);
    template <bool kStopAtFirst>
    static std::size_t count_common_by_merge(const CodeSet& a, const CodeSet& b, const Poll& poll);

    template <bool kWarmBlock> Pos locate(std::uint64_t code) const noexcept;
    bool insert_into_empty(std::uint64_t code);
    void insert_into_full(Pos at, std::uint64_t code);
    static std::unique_ptr<Block> new_block();
    void reserve_top_slot();
    std::unique_ptr<Node> prepare_block_slot(std::size_t ni);
    void place_block(std::size_t ni, std::size_t pos, Block* b, std::unique_ptr<Node> spare) noexcept;
    static void node_insert(Node& nd, std::size_t pos, Block* b) noexcept;
    static void spread(Block* const* bs, std::size_t m, std::size_t at, std::uint64_t code) noexcept;
    static bool block_ok(const Block& b) noexcept;
    bool node_ok(std::size_t ni) const noexcept;
    bool seam_ok(std::size_t ni, std::size_t bi) const noexcept;

    std::vector<std::uint64_t> node_first_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::size_t size_ = 0;       // plain codes
    std::vector<Run> runs_;
    std::uint64_t run_size_ = 0;  // members of all runs
};

// The share of unordered code pairs at distance 1 to 4 (see measures.hpp),
// counted per run arithmetically and per plain code by lookups.
double compactness_of(const CodeSet& s, const Poll& poll = NO_POLL);

// The set algebra, the counts and the predicates. Each loop over codes
// checks `poll` about once per poll.every codes (a lookup in the larger set
// counts as many merge steps, as it costs about that much), so a check that
// throws abandons the work within a bounded time; the operands are only
// read, and a result under construction is freed on the way out.
CodeSet set_union(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);                 // a ∪ b
CodeSet set_intersection(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);          // a ∩ b
CodeSet set_difference(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);            // a − b
CodeSet set_symmetric_difference(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);  // a △ b
std::size_t intersection_size(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);  // |a ∩ b|
std::size_t union_size(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);         // |a ∪ b|
bool is_subset(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);   // a ⊆ b
bool intersects(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);  // a ∩ b ≠ ∅

// Forward iterator over the codes in ascending order, yielding values (run
// members exist only as they are generated). Two streams are merged: the
// plain codes (p_ in the current block; null at their end) and the members
// of the runs (rx_ the next member of run ri_; ri_ == runs.size() at their
// end). Any insertion into the set invalidates all iterators.
class CodeSet::const_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using reference = std::uint64_t;

    const_iterator() noexcept = default;
    std::uint64_t operator*() const noexcept { return cur_; }
    const_iterator& operator++() noexcept {
        if (nruns_ == 0) [[likely]] {
            if (++p_ == e_) [[unlikely]] next_block();
            cur_ = p_ ? *p_ : 0;
        } else {
            advance_mixed();
        }
        return *this;
    }
    const_iterator operator++(int) noexcept {
        const_iterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
        return a.p_ == b.p_ && a.ri_ == b.ri_ && a.rx_ == b.rx_;
    }

private:
    friend class CodeSet;
    void load() noexcept {
        const Block* b = set_->nodes_[ni_]->blk[bi_];
        p_ = b->keys;
        e_ = b->keys + b->n;
    }
    void next_block() noexcept {
        if (++bi_ == set_->nodes_[ni_]->n) {
            bi_ = 0;
            if (++ni_ == set_->nodes_.size()) {
                p_ = e_ = nullptr;
                return;
            }
        }
        load();
    }
    static constexpr std::size_t kNoRun = ~std::size_t{0};  // plain mode, or the end
    bool runs_done() const noexcept { return ri_ >= nruns_; }
    // The smaller head of the two streams becomes cur_; from_run_ says which.
    void pick() noexcept {
        if (runs_done()) {
            from_run_ = false;
            cur_ = p_ ? *p_ : 0;
            if (!p_) ri_ = kNoRun, nruns_ = 0, rx_ = 0;  // the end: equal to end()
        } else if (p_ && *p_ < rx_) {
            from_run_ = false;
            cur_ = *p_;
        } else {
            from_run_ = true;
            cur_ = rx_;
        }
    }
    void advance_mixed() noexcept {
        if (from_run_) {
            const Run& r = set_->runs_[ri_];
            std::uint64_t x = rx_;
            if (x != r.last && runs::member_after(x, r.k, r.residue()) && x <= r.last) {
                rx_ = x;
            } else if (++ri_ < nruns_) {
                rx_ = set_->runs_[ri_].first;
            } else {
                rx_ = 0;
            }
        } else if (++p_ == e_) {
            next_block();
        }
        pick();
    }

    const CodeSet* set_ = nullptr;
    std::size_t ni_ = 0;
    std::size_t bi_ = 0;
    const std::uint64_t* p_ = nullptr;
    const std::uint64_t* e_ = nullptr;
    std::size_t ri_ = kNoRun;
    std::size_t nruns_ = 0;
    std::uint64_t rx_ = 0;
    std::uint64_t cur_ = 0;
    bool from_run_ = false;
};

// Builds a set from pieces in ascending order of position, filling every
// block to capacity (only the last block may be partial). All bulk results go
// through it. Pieces are single codes (push_back, append_sorted) and runs
// (append_run); a code may fall inside the range of the last run appended
// as long as it is not a member of it. The last run stays open until a piece
// arrives that cannot continue it: a run on its lattice starting at its next
// member, or that very code, extends it; codes below its next member wait in
// `held_` (they are inside its range if it grows). When it closes, it is kept
// if it has at least kMinRun members, else written out as plain codes merged
// with the held ones. Ascent is asserted in debug builds only. If an
// allocation throws, whatever was appended stays with the appender and is
// freed with it. finish() hands the set over and leaves the appender empty.
class CodeSet::Appender {
public:
    Appender() noexcept = default;
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    void push_back(std::uint64_t code) {
        if (open_) [[unlikely]] {
            push_near_run(code);
            return;
        }
        push_plain(code);
    }
    void append_sorted(const std::uint64_t* p, std::size_t n);
    // The members of lattice (k, r) in [lo, hi] (none is fine); `count` is
    // their number when the caller knows it, else 0.
    void append_run(std::uint64_t lo, std::uint64_t hi, unsigned k, std::uint64_t r, std::uint64_t count = 0);
    std::size_t size() const noexcept {
        const std::uint64_t open_run =
            !open_ ? 0 : run_.count != 0 ? run_.count : runs::count_members(run_.first, run_.last, run_.k, run_.residue());
        return out_.size_ + out_.run_size_ + (keys_ != nullptr ? n_ : 0u) + held_.size() + open_run;
    }
    CodeSet finish();

private:
    friend class CodeSet;

    void push_plain(std::uint64_t code) {
        assert(keys_ == nullptr || n_ == 0 || keys_[n_ - 1] < code);
        if (n_ == kBlockCapacity) [[unlikely]] open_block();
        keys_[n_++] = code;
    }
    void push_near_run(std::uint64_t code);
    void close_run();
    void append_plain_sorted(const std::uint64_t* p, std::size_t n);

    // Raw access for merge loops: a write position with `room` >= 1 free
    // slots in the open block; commit(k) then accounts for k written codes.
    std::uint64_t* reserve_run(std::size_t& room) {
        assert(!open_);
        if (n_ == kBlockCapacity) open_block();
        room = kBlockCapacity - n_;
        return keys_ + n_;
    }
    void commit(std::size_t k) noexcept {
        assert(n_ + k <= kBlockCapacity);
        n_ += static_cast<std::uint32_t>(k);
    }
    void open_block();
    void close_block() noexcept;

    CodeSet out_;                      // closed blocks and runs are final
    std::uint64_t* keys_ = nullptr;    // open block's keys, if any
    // Codes in the open block; kBlockCapacity when none is open. Not a
    // size_t: that is the same type as the codes, so every code stored would
    // force the compiler to reload the count.
    std::uint32_t n_ = kBlockCapacity;

    // The open run: its ends, known count (0: count on closing), lattice, and
    // its next member (has_next_ false past the top of the code space).
    bool open_ = false;
    bool has_next_ = false;
    Run run_{};
    std::uint64_t next_ = 0;
    std::vector<std::uint64_t> held_;
    std::uint64_t plain_floor_ = 0;  // codes at or below it may not join a new run
};

// ---- inline hot paths ------------------------------------------------------

// With kWarmBlock, all cache lines of the found block are requested at once
// before the binary search walks it: an insertion will move much of the block
// anyway, and the block is most likely not in cache. Lookups skip this, as
// the extra traffic slows down runs of independent lookups.
template <bool kWarmBlock>
inline CodeSet::Pos CodeSet::locate(std::uint64_t code) const noexcept {
    assert(!nodes_.empty());
    std::size_t ni = code_set_detail::count_not_above(node_first_.data(), node_first_.size(), code);
    ni -= (ni != 0);
    const Node& nd = *nodes_[ni];
    std::size_t bi = code_set_detail::count_not_above(nd.first, nd.n, code);
    bi -= (bi != 0);
    const Block& b = *nd.blk[bi];
    if constexpr (kWarmBlock)
        for (std::size_t off = 0; off < sizeof(Block); off += 64) code_set_detail::prefetch(reinterpret_cast<const char*>(&b) + off);
    return {ni, bi, code_set_detail::count_below(b.keys, b.n, code)};
}

inline bool CodeSet::plain_contains(std::uint64_t code) const noexcept {
    if (nodes_.empty()) return false;
    const Pos at = locate<true>(code);
    const Block& b = *nodes_[at.ni]->blk[at.bi];
    return at.k < b.n && b.keys[at.k] == code;
}

// The run whose range holds the code (ranges are disjoint), if it is a member.
inline bool CodeSet::run_holds(std::uint64_t code) const noexcept {
    if (runs_.empty()) return false;
    std::size_t lo = 0, n = runs_.size();
    while (n > 1) {
        const std::size_t half = n / 2;
        lo = runs_[lo + half].first <= code ? lo + half : lo;
        n -= half;
    }
    return runs_[lo].holds(code);
}

inline bool CodeSet::contains(std::uint64_t code) const noexcept {
    return plain_contains(code) || run_holds(code);
}

inline bool CodeSet::insert(std::uint64_t code) {
    if (!runs_.empty() && run_holds(code)) return false;
    if (nodes_.empty()) return insert_into_empty(code);
    const Pos at = locate<true>(code);
    Node& nd = *nodes_[at.ni];
    Block& b = *nd.blk[at.bi];
    if (at.k < b.n && b.keys[at.k] == code) return false;
    if (b.n == kBlockCapacity) [[unlikely]] {
        insert_into_full(at, code);
    } else {
        std::memmove(b.keys + at.k + 1, b.keys + at.k, (b.n - at.k) * sizeof(std::uint64_t));
        b.keys[at.k] = code;
        ++b.n;
        ++size_;
        if (at.k == 0) {  // a new minimum of the whole set
            nd.first[at.bi] = code;
            node_first_[at.ni] = nd.first[0];
        }
        assert(seam_ok(at.ni, at.bi));
    }
    return true;
}

inline CodeSet::const_iterator CodeSet::begin() const noexcept {
    const_iterator it;
    it.set_ = this;
    if (!nodes_.empty()) it.load();
    if (runs_.empty()) {
        it.cur_ = it.p_ ? *it.p_ : 0;
        return it;
    }
    it.nruns_ = runs_.size();
    it.ri_ = 0;
    it.rx_ = runs_[0].first;
    it.pick();
    return it;
}

inline CodeSet::const_iterator CodeSet::end() const noexcept { return const_iterator(); }

template <class F>
void CodeSet::for_each_block(F f) const {
    if (runs_.empty()) {
        for (const auto& nd : nodes_)
            for (std::uint32_t j = 0; j < nd->n; ++j)
                f(static_cast<const std::uint64_t*>(nd->blk[j]->keys), static_cast<std::size_t>(nd->blk[j]->n));
        return;
    }
    std::uint64_t buf[kBlockCapacity];
    std::size_t n = 0;
    for (auto it = begin(), e = end(); it != e; ++it) {
        buf[n++] = *it;
        if (n == kBlockCapacity) {
            f(static_cast<const std::uint64_t*>(buf), n);
            n = 0;
        }
    }
    if (n != 0) f(static_cast<const std::uint64_t*>(buf), n);
}

template <class OnRun, class OnCodes>
void CodeSet::for_each_piece(OnRun on_run, OnCodes on_codes) const {
    std::size_t ri = 0;
    for (const auto& nd : nodes_) {
        for (std::uint32_t j = 0; j < nd->n; ++j) {
            const std::uint64_t* p = nd->blk[j]->keys;
            const std::uint64_t* e = p + nd->blk[j]->n;
            while (p != e) {
                if (ri < runs_.size() && runs_[ri].first < *p) {
                    on_run(runs_[ri++]);
                    continue;
                }
                const std::uint64_t* q = p;
                const std::uint64_t bound = ri < runs_.size() ? runs_[ri].first : ~std::uint64_t{0};
                while (q != e && (*q < bound || ri == runs_.size())) ++q;
                on_codes(static_cast<const std::uint64_t*>(p), static_cast<std::size_t>(q - p));
                p = q;
            }
        }
    }
    for (; ri < runs_.size(); ++ri) on_run(runs_[ri]);
}

}  // namespace quadrel
