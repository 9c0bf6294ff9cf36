// CodeSet: an ordered set of distinct 64-bit grid codes, exact for every
// value, stored as a sequence of containers (containers/container.hpp) with
// disjoint ranges in ascending order. Pure C++, no interpreter types.
//
// Layout: containers hang off a two-level index, so that finding the one
// that holds a code is two searches of small sorted arrays, and adding or
// splitting a container moves at most one node's worth of entries. A node
// has room for 4 to kFanout entries and grows by doubling, so a small set
// pays for the entries it has (a set of 16 containers: 272 bytes of nodes):
//
//   node_lo_: [ lo0     | lo1     | ... ]     first code of each node
//   fences_:  [ n, lo8, lo16, ... | ... ]     its entries, every 8th lo
//   nodes_:   [ Node*   | Node*   | ... ]
//                 │
//                 ▼
//   Node { n, cap, (lo, c)[0..cap) }  e[j].lo == e[j].c->lo for j < n
//                      │
//                        ▼
//   Container { lo, hi, count, key, kind, k, n, cap | payload }
//
// Invariants (check_invariants() verifies each one):
//   - every container passes containers::check (its own layout);
//   - containers are in ascending order with disjoint ranges: the hi of one
//     is below the lo of the next, across nodes too;
//   - every node holds 1..cap containers, cap a power of two from
//     kFirstCap to kFanout; node entry j's lo is its container's lo,
//     node_lo_[i] is node i's first lo, fences_[i] its count of entries
//     and the lo of every kSlice-th (~0 past the last); an empty set has
//     no node;
//   - size_ is the sum of the containers' counts.
//
// Which container takes which codes is the Appender's business (bulk
// results) and insert()'s (single codes): dense codes of one chunk go to a
// chunk container, whole lattice stretches to full ones, the rest to sparse
// ones; a code that falls inside the range of a container that cannot hold
// it (off its lattice, or a hole inside a full range) splits that container.
// Several layouts hold the same codes; equality compares members.
//
// Costs: a bulk-built set of random codes takes about 8.25 bytes a code
// (sparse containers of 256 codes, a 48-byte header each, 16 bytes of
// index); one built by insertions about 10 (sparse containers split at 128
// codes, so that an insertion moves fewer, and grow 32 codes at a time); a
// dense chunk 2 bytes a code or 8 KiB; a full stretch nothing per code.
// bytes_for() states these figures for the walks and readers that must
// refuse work before they allocate. A lookup searches the top level (a
// quarter at a time: three independent loads a round), counts the fences
// of its node that it passes, searches the slice of 8 entries they point
// to, and then the container, a quarter at a time, the lines of a sparse
// container's first two rounds asked for with its header (an insertion
// asks for the lines of a container of 128 codes, which it moves).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "core/containers/kinds.hpp"
#include "core/poll.hpp"

namespace quadrel {

class CodeSet {
public:
    using Container = containers::Container;
    static constexpr std::uint32_t kFanout = 128;  // containers per node, at most

    class const_iterator;
    using iterator = const_iterator;
    using value_type = std::uint64_t;
    using size_type = std::size_t;
    class Appender;
    class Assembler;

    CodeSet() noexcept = default;
    CodeSet(const CodeSet& other);
    CodeSet(CodeSet&& other) noexcept;
    CodeSet& operator=(const CodeSet& other);
    CodeSet& operator=(CodeSet&& other) noexcept;
    ~CodeSet();

    // p strictly ascending; the pacer is told of every slice of codes built.
    static CodeSet from_sorted_unique(const std::uint64_t* p, std::size_t n, const Poll& poll = NO_POLL);
    // The `count` codes first, first + step, ... (none past 2^64 - 1), in
    // the containers from_sorted_unique gives them, built from the
    // progression's ends where the step is a lattice stride (4^k): a full
    // container per stretch without holes, not a code at a time. Checks
    // what they take before it builds (MemoryShortage).
    static CodeSet from_progression(std::uint64_t first, std::uint64_t step, std::uint64_t count,
                                    const Poll& poll = NO_POLL);

    std::uint64_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    bool contains(std::uint64_t code) const noexcept;
    // out[i] = contains(codes[i]) for i < n: the lookups of a group of codes
    // go step by step together, each step's loads asked for ahead, so that
    // their cache misses overlap instead of following one another.
    void contains_many(const std::uint64_t* codes, bool* out, std::size_t n) const noexcept;
    bool insert(std::uint64_t code);  // true if new; on bad_alloc the set is unchanged
    void clear() noexcept;
    void swap(CodeSet& other) noexcept;

    // Every code, ascending, one at a time.
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    // f(const uint64_t* p, size_t n) on ascending blocks of every code.
    template <class F> void for_each_block(F f) const;
    // f(const Container&) on every container, ascending.
    template <class F> void for_each_container(F f) const;
    std::size_t container_count() const noexcept;

    // The same codes in the containers that building them from scratch in
    // ascending order gives: one layout per set of codes, whatever the
    // history of the set (insertions and set algebra may leave kinds that
    // are no longer the cheapest). Costs the containers, and the codes of
    // those that list codes or bits.
    CodeSet normalized(const Poll& poll = NO_POLL) const;
    bool settled() const noexcept { return settled_; }
    // Whether the layout may depend on the history even though settled():
    // codes of two lattices meet in one chunk, which the pieces of a
    // history gather in one lattice's chunks or another's (a container's
    // first codes lie on a coarser lattice than its own; a container of
    // another lattice, or a scattered code that some chunk holds together
    // with it, lies next to it in that chunk). A look at each container's
    // first codes and at the codes on each side of it; false for a set of
    // scattered codes only or of one lattice's chunks apart from others.
    bool mixes_lattices() const noexcept;

    std::size_t memory_bytes() const noexcept;  // bytes requested from the allocator
    bool check_invariants() const;              // full walk; for tests and debugging

    // What the set needs to hold pieces of each kind, index share included:
    // `codes` codes that no chunk gathers (sparse containers, bulk-built),
    // `fulls` full stretches, `chunks` dense chunks at most (8 KiB each).
    static double bytes_for(double codes, double fulls = 0, double chunks = 0) noexcept;
    // At most what one chunk container of `codes` codes takes (an array, or
    // a bitmap where that is less), index share included; with `product`,
    // the cells of a product of offsets (a product container or cheaper).
    static double bytes_for_chunk(double codes, bool product = false) noexcept;

    friend bool operator==(const CodeSet& a, const CodeSet& b);

private:
    friend class ContainerCursor;
    friend class Appender;
    friend class Assembler;

    // A node and its entries in one allocation: the header, then e[cap],
    // each entry a container's lo beside its pointer, so that the line
    // where a search of the node ends holds the pointer it wants too (16
    // bytes an entry, four to a line: the header is padded to 16 bytes so
    // that no entry straddles two). cap is 4, 8, ... kFanout: a node grows
    // by doubling (a larger one takes its entries), so a small set pays for
    // the entries it has.
    struct Entry {
        std::uint64_t lo;
        Container* c;
    };
    struct alignas(16) Node {
        std::uint32_t n = 0;
        std::uint32_t cap = 0;
        Entry* e() noexcept { return reinterpret_cast<Entry*>(this + 1); }
        const Entry* e() const noexcept { return reinterpret_cast<const Entry*>(this + 1); }
        static constexpr std::size_t bytes(std::uint32_t cap) noexcept { return sizeof(Node) + cap * sizeof(Entry); }
    };
    static_assert(sizeof(Node) == 16 && sizeof(Entry) == 16);
    // Frees a node and the containers of its entries.
    struct NodeFree {
        void operator()(Node* nd) const noexcept;
    };
    using NodePtr = std::unique_ptr<Node, NodeFree>;
    static constexpr std::uint32_t kFirstCap = 4;  // entries of a new node
    static NodePtr make_node(std::uint32_t cap);
    struct Pos {
        std::size_t ni, ci;  // node, container within the node
    };

    // normalized() of a set whose codes of two lattices meet: through an
    // Appender, the containers where they meet (and the neighbours that
    // share a block of positions with those) as their codes in ascending
    // order, as building them at once does (a full stretch's whole chunks
    // between its first and last as one stretch, which the codes of those
    // chunks would make too); the others as their pieces.
    CodeSet streamed(const Poll& poll) const;

    // The last container whose lo is <= code; false when code is below all.
    bool locate(std::uint64_t code, Pos& at) const noexcept;
    // Ask for memory of the container at c while its header is read (a
    // full sparse container's, whatever its kind: a request costs nothing
    // where it finds no use). A lookup asks for what the first two rounds
    // of a search (sparse.cpp) may read, every 16th code, so that a
    // container out of the caches costs two waits, not five; an insertion,
    // which moves codes of the container anyway, asks for all of one that
    // insertions fill (128 codes, 17 lines): no more, as lines past it are
    // another container's, and asking for them holds up the ones it needs.
    static void prefetch_search(const Container& c) noexcept;
    static void prefetch_container(const Container& c) noexcept;
    const Container* at(Pos p) const noexcept { return nodes_[p.ni]->e()[p.ci].c; }
    Container* at(Pos p) noexcept { return nodes_[p.ni]->e()[p.ci].c; }
    bool next(Pos& p) const noexcept;  // false at the last container

    // Index changes, each strong: on bad_alloc nothing has changed.
    void insert_container(Pos before, containers::Owned c);  // before == {nodes, 0}-style end allowed
    void replace_container(Pos at, std::vector<containers::Owned>& pieces);
    void set_lo(Pos at, std::uint64_t lo) noexcept;
    void append_container(containers::Owned c);  // above every container
    Container* last_container() noexcept;
    void reserve_top_slot();
    void refence(std::size_t ni) noexcept;  // fences_[ni] from node ni's entries
    void make_room(std::size_t ni, std::size_t entries);  // node ni grown to hold `entries` (<= kFanout)
    void split_node(Pos& p);                              // node p.ni halved; p follows its container

    bool insert_into_sparse(Pos at, Container& c, std::uint64_t code) noexcept;  // c sparse, with room
    bool insert_in_range(Pos at, std::uint64_t code);
    bool insert_between(bool has_left, Pos left, std::uint64_t code);

    // The top level, one element of each per node. Fences: a node's count
    // of entries and the lo of every kSlice-th entry after its first (of
    // entry kSlice * k in w[k], k >= 1; ~0 past the node's last entry), in
    // two lines, so that a lookup finds the slice of kSlice entries that
    // holds its container from the top level, which a descent keeps in
    // the caches, and reads only that slice of the node (two or three
    // lines, the container pointer among them) instead of searching all
    // of it (a dozen lines or more, a few rounds of misses).
    static constexpr std::uint32_t kSlice = 8;
    struct alignas(64) Fences {
        std::uint64_t w[kFanout / kSlice];  // w[0]: the node's entries
    };
    std::vector<std::uint64_t> node_lo_;
    std::vector<Fences> fences_;
    std::vector<NodePtr> nodes_;
    std::uint64_t size_ = 0;
    // Whether the containers are known to be those that normalized() gives:
    // true of what an Appender builds, of what an Assembler reads (whose
    // layout the writer keeps) and of the empty set; false once
    // containers are put in place otherwise or a code is inserted.
    bool settled_ = true;
};

// The set algebra, the counts and the predicates. Each walks the two
// sequences of containers together: where both sides are at sparse
// containers, as two runs of codes merged across the containers' bounds;
// elsewhere segment by segment (a stretch where each side has at most one
// container), handing every segment held by both to the kernel of its
// pair of kinds. The pacer counts the work of each merge round and
// segment; a check that throws abandons the operation, the operands only
// read and the result under construction freed.
CodeSet set_union(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);                 // a ∪ b
CodeSet set_intersection(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);          // a ∩ b
CodeSet set_difference(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);            // a − b
CodeSet set_symmetric_difference(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);  // a △ b
std::uint64_t intersection_size(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);  // |a ∩ b|
std::uint64_t union_size(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);         // |a ∪ b|
bool is_subset(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);   // a ⊆ b, stops at the first code of a not in b
bool intersects(const CodeSet& a, const CodeSet& b, const Poll& poll = NO_POLL);  // a ∩ b ≠ ∅, stops at the first

// The share of unordered code pairs at distance 1 to 4 (see measures.hpp),
// counted per container from its form and across neighbouring containers.
double compactness_of(const CodeSet& s, const Poll& poll = NO_POLL);

// Walks the containers of a set in order.
class ContainerCursor {
public:
    ContainerCursor() noexcept = default;
    explicit ContainerCursor(const CodeSet& s) noexcept : s_(&s) {}
    const CodeSet::Container* get() const noexcept {
        return s_ != nullptr && ni_ < s_->nodes_.size() ? s_->nodes_[ni_]->e()[ci_].c : nullptr;
    }
    void advance() noexcept {
        if (++ci_ == s_->nodes_[ni_]->n) {
            ci_ = 0;
            ++ni_;
        }
    }
    // The container after the current one (null at the end); the cursor stays.
    const CodeSet::Container* peek_next() const noexcept {
        ContainerCursor next = *this;
        next.advance();
        return next.get();
    }

private:
    const CodeSet* s_ = nullptr;
    std::size_t ni_ = 0, ci_ = 0;
};

// Forward iterator over the codes in ascending order, yielding values.
// Any insertion into the set invalidates all iterators.
class CodeSet::const_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using reference = std::uint64_t;

    const_iterator() noexcept = default;
    std::uint64_t operator*() const noexcept { return cur_; }
    const_iterator& operator++() noexcept {
        step();
        return *this;
    }
    const_iterator operator++(int) noexcept {
        const_iterator old = *this;
        step();
        return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
        return a.c_ == b.c_ && (a.c_ == nullptr || a.cur_ == b.cur_);
    }

private:
    friend class CodeSet;
    explicit const_iterator(const CodeSet& s) noexcept : cursor_(s) { enter(); }
    void enter() noexcept;  // first member of the cursor's container (or the end)
    void step() noexcept;

    ContainerCursor cursor_;
    const Container* c_ = nullptr;
    std::uint32_t i_ = 0;     // sparse, array: index; bitmap, product: word; spans: span
    std::uint64_t bits_ = 0;  // bitmap, product: the word's bits still to visit
    std::uint32_t p_ = 0;     // spans: position
    std::uint64_t cur_ = 0;
};

// Builds a set from pieces in ascending order: single codes (push_back,
// append_sorted), lattice stretches (append_run), a chunk's bits
// (append_chunk) or its cells as a product of offsets (append_product) and
// whole containers (append_container). It packs
// explicit codes into chunk containers where enough of them share a chunk
// and into full sparse containers elsewhere, the same containers however
// the codes are sliced into calls (codes that plainly share no chunk go
// to sparse containers as they come); joins stretches that touch;
// and keeps the last full stretch open. Whatever shares a chunk with other
// pieces (small stretches, codes, the open stretch's members in the chunk
// where a code arrives inside or just past it) is gathered as that chunk's
// bits, which become one container of the kind that suits them all; a code
// off the open stretch's lattice splits it instead. Whatever the pieces,
// the containers are those that the same codes given one by one make: a
// chunk's codes join the container of their chunk that came before them,
// a stretch's handful of members in its first or last chunk go as codes,
// and a piece that explicit codes would pack together with what waits
// before it (in a chunk of another lattice) goes as its codes. Ascent is asserted in
// debug builds. If an allocation throws, whatever was appended stays with
// the appender and is freed with it; finish() hands the set over.
class CodeSet::Appender {
public:
    Appender();
    ~Appender();
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    void push_back(std::uint64_t code);
    void append_sorted(const std::uint64_t* p, std::size_t n);
    // The members of lattice (k, r) in [lo, hi] (none is fine); `count` is
    // their number when the caller knows it, else 0.
    void append_run(std::uint64_t lo, std::uint64_t hi, unsigned k, std::uint64_t r, std::uint64_t count = 0);
    // The members of one chunk given as its bits (`count` of them), above
    // everything appended so far.
    void append_chunk(const containers::Chunk& chunk, const containers::ChunkBits& bits, std::uint64_t count);
    // The cells lng x lat of one chunk of 2^16 positions (two 256-bit
    // offset masks, neither empty), above everything appended so far: as
    // append_chunk with their bits, which are only expanded where the
    // chunk's container is not that product on its own.
    void append_product(const containers::Chunk& chunk, const std::uint64_t* lng, const std::uint64_t* lat);
    // A whole container, above everything appended so far.
    void append_container(containers::Owned c);
    // Writing ascending codes in place: where codes above everything
    // appended may be written, `room` of them, so that commit_sorted(n)
    // appends the first n as append_sorted would, without copying them
    // from elsewhere. It is the room left in the sparse container being
    // filled, past the codes that wait to be packed: given while those are
    // all that waits (codes plainly apart so far) and the room is not
    // small. Otherwise null, and `room` the codes to hand to append_sorted
    // before asking again (those that fill the sparse container, or any
    // number). Nothing else may be appended between the two calls.
    std::uint64_t* sorted_room(std::size_t& room);
    void commit_sorted(std::size_t n);
    std::uint64_t size() const noexcept;
    CodeSet finish();

private:
    void add_codes(const std::uint64_t* p, std::size_t n);
    void flush_codes(bool last = true);
    void flush_chunk();
    void close_open();
    void close_all();
    containers::Owned take_head(containers::Owned f);
    void emit_stretch(containers::Owned f);
    void emit(containers::Owned c);
    void emit_sparse(const std::uint64_t* p, std::size_t n, bool more);
    void close_sparse();
    void open_chunk(const containers::Chunk& ch);
    bool gather_in(const containers::Chunk& ch);
    bool shared(const containers::Chunk& ch) const noexcept;
    bool entangled(std::uint64_t first, const containers::Chunk& ch) const noexcept;
    bool gather_into_chunk(std::uint64_t code);
    void gather_members(const Container& f, std::uint64_t from, std::uint64_t to);
    bool ends_open(const containers::Chunk& ch) const noexcept;
    void gather_open(const containers::Chunk& ch);

    CodeSet out_;
    // The sparse container being filled (room for kSparseCap codes), above
    // everything in out_; it joins out_ when full or when a piece of another
    // kind follows.
    containers::Owned sparse_;
    // Explicit codes not yet packed, above everything emitted: those whose
    // container is not yet decided (a stretch of one chunk may still be
    // growing, or a piece still to come may gather them into its chunk).
    std::vector<std::uint64_t> codes_;
    std::size_t kept_ = 0;  // codes_ left waiting by the last packing
    // The chunk being gathered: its members so far as bits (codes_ empty while it is open).
    std::unique_ptr<containers::ChunkBits> bits_;
    bool chunk_open_ = false;
    containers::Chunk chunk_{};
    std::uint64_t chunk_count_ = 0;
    std::uint32_t chunk_first_ = 0, chunk_last_ = 0;
    // The last full stretch, not yet emitted: nothing else is pending below it.
    containers::Owned open_;
    std::uint64_t emitted_ = 0;  // members in out_
    bool as_given_ = false;      // some chunk's container was taken as it came
};

// Puts containers together as they are, one after the other, for a reader
// that rebuilds a layout exactly: each must pass containers::check and lie
// above the one before (std::invalid_argument otherwise).
class CodeSet::Assembler {
public:
    void push(containers::Owned c);
    // The layout given is kept, by the writer too: what was read is written
    // back byte for byte.
    CodeSet finish() noexcept {
        out_.settled_ = true;
        return std::move(out_);
    }

private:
    CodeSet out_;
};

// ---- inline ------------------------------------------------------------------

// A request for the line at p, where the compiler has a way to make one.
inline void prefetch(const void* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

inline void CodeSet::prefetch_search(const Container& c) noexcept {
    for (std::uint32_t i = 16; i < containers::kSparseCap; i += 16) prefetch(c.codes() + i);
}

inline void CodeSet::prefetch_container(const Container& c) noexcept {
    const char* p = reinterpret_cast<const char*>(&c);
    constexpr std::size_t bytes = containers::bytes_of(containers::Kind::sparse, containers::kSparseCap / 2);
    for (std::size_t off = 64; off < bytes; off += 64) prefetch(p + off);
}

inline bool CodeSet::contains(std::uint64_t code) const noexcept {
    Pos p;
    if (!locate(code, p)) return false;
    const Container& c = *at(p);
    prefetch_search(c);
    if (code > c.hi) return false;
    return c.kind == containers::Kind::sparse ? containers::sparse::contains(c, code) : containers::contains(c, code);
}

inline CodeSet::const_iterator CodeSet::begin() const noexcept { return const_iterator(*this); }
inline CodeSet::const_iterator CodeSet::end() const noexcept { return const_iterator(); }

template <class F>
void CodeSet::for_each_container(F f) const {
    for (const auto& nd : nodes_) {
        const Node& node = *nd;
        for (std::uint32_t j = 0; j < node.n; ++j) f(static_cast<const Container&>(*node.e()[j].c));
    }
}

template <class F>
void CodeSet::for_each_block(F f) const {
    std::uint64_t buf[256];
    std::size_t n = 0;
    auto flush = [&] {
        if (n != 0) f(static_cast<const std::uint64_t*>(buf), n);
        n = 0;
    };
    for_each_container([&](const Container& c) {
        if (c.kind == containers::Kind::sparse) {
            flush();
            f(c.codes(), static_cast<std::size_t>(c.n));
            return;
        }
        containers::visit(c, [&](std::uint64_t code) {
            buf[n++] = code;
            if (n == 256) flush();
            return true;
        });
    });
    flush();
}

}  // namespace quadrel
