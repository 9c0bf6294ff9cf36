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
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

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

    static CodeSet from_sorted_unique(const std::uint64_t* p, std::size_t n);  // p strictly ascending
    static CodeSet from_values(std::vector<std::uint64_t> v);  // any order, repeats allowed

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    bool contains(std::uint64_t code) const noexcept;
    bool insert(std::uint64_t code);  // true if new; on bad_alloc the set is unchanged
    void clear() noexcept;
    void swap(CodeSet& other) noexcept;

    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    template <class F> void for_each_block(F f) const;  // f(const uint64_t* p, size_t n), ascending

    std::size_t block_count() const noexcept;
    std::size_t memory_bytes() const noexcept;  // bytes requested from the allocator
    bool check_invariants() const;              // full walk; for tests and debugging

    friend bool operator==(const CodeSet& a, const CodeSet& b) noexcept;
    friend CodeSet set_union(const CodeSet& a, const CodeSet& b);
    friend CodeSet set_intersection(const CodeSet& a, const CodeSet& b);
    friend CodeSet set_difference(const CodeSet& a, const CodeSet& b);
    friend CodeSet set_symmetric_difference(const CodeSet& a, const CodeSet& b);
    friend std::size_t intersection_size(const CodeSet& a, const CodeSet& b) noexcept;
    friend std::size_t union_size(const CodeSet& a, const CodeSet& b) noexcept;
    friend bool is_subset(const CodeSet& a, const CodeSet& b) noexcept;
    friend bool intersects(const CodeSet& a, const CodeSet& b) noexcept;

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
    template <bool kKeepA, bool kKeepB, bool kKeepBoth> static CodeSet merge(const CodeSet& a, const CodeSet& b);
    static CodeSet intersect_by_lookup(const CodeSet& small, const CodeSet& large);
    static CodeSet subtract_by_lookup(const CodeSet& a, const CodeSet& large);
    static std::size_t count_common_by_lookup(const CodeSet& small, const CodeSet& large, bool stop_at_first) noexcept;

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
    std::size_t size_ = 0;
};

CodeSet set_union(const CodeSet& a, const CodeSet& b);                 // a ∪ b
CodeSet set_intersection(const CodeSet& a, const CodeSet& b);          // a ∩ b
CodeSet set_difference(const CodeSet& a, const CodeSet& b);            // a − b
CodeSet set_symmetric_difference(const CodeSet& a, const CodeSet& b);  // a △ b
std::size_t intersection_size(const CodeSet& a, const CodeSet& b) noexcept;  // |a ∩ b|
std::size_t union_size(const CodeSet& a, const CodeSet& b) noexcept;         // |a ∪ b|
bool is_subset(const CodeSet& a, const CodeSet& b) noexcept;   // a ⊆ b
bool intersects(const CodeSet& a, const CodeSet& b) noexcept;  // a ∩ b ≠ ∅

// Forward iterator over the codes in ascending order. The past-the-end
// iterator has a null position, so comparison is a single pointer test.
// Any insertion into the set invalidates all iterators.
class CodeSet::const_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint64_t*;
    using reference = const std::uint64_t&;

    const_iterator() noexcept = default;
    reference operator*() const noexcept { return *p_; }
    pointer operator->() const noexcept { return p_; }
    const_iterator& operator++() noexcept {
        if (++p_ == e_) [[unlikely]] next_block();
        return *this;
    }
    const_iterator operator++(int) noexcept {
        const_iterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.p_ == b.p_; }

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

    const CodeSet* set_ = nullptr;
    std::size_t ni_ = 0;
    std::size_t bi_ = 0;
    const std::uint64_t* p_ = nullptr;
    const std::uint64_t* e_ = nullptr;
};

// Builds a set from strictly ascending codes, filling every block to
// capacity (only the last block may be partial). All bulk results go through
// it. Ascent is asserted in debug builds only. If an allocation throws, the
// codes appended so far stay with the appender and are freed with it.
// finish() hands the set over and leaves the appender empty and reusable.
class CodeSet::Appender {
public:
    Appender() noexcept = default;
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    void push_back(std::uint64_t code) {
        assert(keys_ == nullptr || n_ == 0 || keys_[n_ - 1] < code);
        if (n_ == kBlockCapacity) [[unlikely]] open_block();
        keys_[n_++] = code;
    }
    void append_sorted(const std::uint64_t* p, std::size_t n);
    std::size_t size() const noexcept { return out_.size_ + (keys_ != nullptr ? n_ : 0u); }
    CodeSet finish();

private:
    friend class CodeSet;

    // Raw access for merge loops: a write position with `room` >= 1 free
    // slots in the open block; commit(k) then accounts for k written codes.
    std::uint64_t* reserve_run(std::size_t& room) {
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

    CodeSet out_;                      // closed blocks are final
    std::uint64_t* keys_ = nullptr;    // open block's keys, if any
    // Codes in the open block; kBlockCapacity when none is open. Not a
    // size_t: that is the same type as the codes, so every code stored would
    // force the compiler to reload the count.
    std::uint32_t n_ = kBlockCapacity;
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

inline bool CodeSet::contains(std::uint64_t code) const noexcept {
    if (nodes_.empty()) return false;
    const Pos at = locate<true>(code);
    const Block& b = *nodes_[at.ni]->blk[at.bi];
    return at.k < b.n && b.keys[at.k] == code;
}

inline bool CodeSet::insert(std::uint64_t code) {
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
    if (nodes_.empty()) return it;
    it.set_ = this;
    it.load();
    return it;
}

inline CodeSet::const_iterator CodeSet::end() const noexcept { return const_iterator(); }

template <class F>
void CodeSet::for_each_block(F f) const {
    for (const auto& nd : nodes_)
        for (std::uint32_t j = 0; j < nd->n; ++j) f(static_cast<const std::uint64_t*>(nd->blk[j]->keys), static_cast<std::size_t>(nd->blk[j]->n));
}

}  // namespace quadrel
