// CodeSet: the index of containers, single insertions, copies, iteration
// and the invariant checker. The layout is drawn in code_set.hpp; the bulk
// builder is in code_set_appender.cpp, the set algebra in set_algebra.cpp.
#include "core/code_set.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quadrel {

using containers::Kind;
using containers::Owned;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

namespace {

// Number of entries of the ascending a[0..n) that are at most `key`
// (branch-free, a quarter at a time while it can, as sparse.cpp's search:
// the three probes of a round do not wait for one another).
std::size_t count_not_above(const u64* a, std::size_t n, u64 key) noexcept {
    if (n == 0) return 0;
    const u64* base = a;
    while (n >= 4) {
        const std::size_t q = n / 4;
        base += q * (std::size_t{base[q] <= key} + std::size_t{base[2 * q] <= key} + std::size_t{base[3 * q] <= key});
        n -= 3 * q;
    }
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half] <= key ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - a) + (*base <= key);
}

// The same over the lo of a node's entries e[0..n): the search's last
// probes read the entry it ends at, so the container pointer beside that
// lo comes with the same line.
template <class Entry>
std::size_t entries_not_above(const Entry* e, std::size_t n, u64 key) noexcept {
    if (n == 0) return 0;
    const Entry* base = e;
    while (n >= 4) {
        const std::size_t q = n / 4;
        base += q * (std::size_t{base[q].lo <= key} + std::size_t{base[2 * q].lo <= key} +
                     std::size_t{base[3 * q].lo <= key});
        n -= 3 * q;
    }
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half].lo <= key ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - e) + (base->lo <= key);
}

// A sparse container that insertions fill splits once it holds this many
// codes (bulk building fills them to kSparseCap): an insertion moves half a
// container's codes on average, so smaller ones make insertions quicker,
// at about 2 bytes a code more of headers, index entries and room.
constexpr u32 kGrownCap = containers::kSparseCap / 2;

// Capacities a sparse container grows through: doubling while small, then
// in steps of 32 codes, so that one grown by insertions wastes little.
u32 grown_sparse_cap(u32 cap) noexcept {
    if (cap < 64) return std::max<u32>(4, cap * 2);
    return std::min<u32>(kGrownCap, cap + 32);
}

// Whether a sparse container with no room left grows (else it splits).
bool grows(const CodeSet::Container& c) noexcept { return c.cap < kGrownCap; }

// A copy of sparse container c with `code` inserted at index i, in a
// container of capacity cap.
Owned sparse_with(const CodeSet::Container& c, u32 i, u64 code, u32 cap) {
    // cap must be at least c.n + 1. The source container is left as it was, so a failed allocation
    // costs nothing.
    Owned out = containers::make(Kind::sparse, cap);
    u64* d = out->codes();
    std::memcpy(d, c.codes(), i * sizeof(u64));
    d[i] = code;
    std::memcpy(d + i + 1, c.codes() + i, (c.n - i) * sizeof(u64));
    out->n = c.n + 1;
    out->count = out->n;
    // The new code may be the first or the last, so both ends are read back from the copied codes.
    out->lo = d[0];
    out->hi = d[out->n - 1];
    return out;
}

// The chunk that holds every one of the ascending codes p[0..n), on the
// coarsest lattice they share; false when no chunk holds them all.
bool common_chunk(const u64* p, std::size_t n, containers::Chunk& out) noexcept {
    // The lowest set bit of the combined differences tells how many low bits all the codes share,
    // and half of that is the lattice level k. Codes 5, 21 and 69 differ from the first by 16 and
    // 64, so the lowest set bit is bit 4 and k is 2.
    u64 diffs = 0;
    for (std::size_t i = 1; i < n; ++i) diffs |= p[i] - p[0];
    // Fewer than two codes leave no difference to derive a level from.
    if (diffs == 0) return false;
    const unsigned k = std::min(31u, static_cast<unsigned>(std::countr_zero(diffs)) / 2);
    out = containers::Chunk::of(p[0], k);
    // The codes ascend and agree in their low 2k bits, so if the last one is in the chunk of the
    // first, those between are too.
    return out.holds(p[n - 1]);
}

}  // namespace

void CodeSet::NodeFree::operator()(Node* nd) const noexcept {
    for (std::uint32_t j = 0; j < nd->n; ++j) containers::Free{}(nd->e()[j].c);
    ::operator delete(nd);
}

CodeSet::NodePtr CodeSet::make_node(std::uint32_t cap) {
    Node* nd = static_cast<Node*>(::operator new(Node::bytes(cap)));
    nd->n = 0;
    nd->cap = cap;
    return NodePtr(nd);
}

// ---- construction, assignment -----------------------------------------------------

CodeSet::CodeSet(const CodeSet& other) {
    CodeSet copy;
    other.for_each_container([&](const Container& c) { copy.append_container(containers::clone(c)); });
    // append_container leaves size_ alone and sets settled_ to false, so both are carried over
    // after the loop.
    copy.size_ = other.size_;
    copy.settled_ = other.settled_;
    swap(copy);
}

CodeSet::CodeSet(CodeSet&& other) noexcept
    : node_lo_(std::move(other.node_lo_)),
      fences_(std::move(other.fences_)),
      nodes_(std::move(other.nodes_)),
      size_(std::exchange(other.size_, 0)),
      settled_(std::exchange(other.settled_, true)) {
    other.node_lo_.clear();
    other.fences_.clear();
    other.nodes_.clear();
}

// The copy is complete before the swap, so an allocation that throws leaves this set unchanged.
// The old contents are freed with the local copy.
CodeSet& CodeSet::operator=(const CodeSet& other) {
    if (this != &other) {
        CodeSet copy(other);
        swap(copy);
    }
    return *this;
}

// Going through a local leaves the source empty and frees the old contents of this set at the end
// of the block, instead of handing them to the source.
CodeSet& CodeSet::operator=(CodeSet&& other) noexcept {
    if (this != &other) {
        CodeSet moved(std::move(other));
        swap(moved);
    }
    return *this;
}

CodeSet::~CodeSet() = default;

// Swapping with a fresh set releases the capacity of both index vectors along with the containers.
void CodeSet::clear() noexcept {
    CodeSet gone;
    swap(gone);
}

void CodeSet::swap(CodeSet& other) noexcept {
    node_lo_.swap(other.node_lo_);
    fences_.swap(other.fences_);
    nodes_.swap(other.nodes_);
    std::swap(size_, other.size_);
    std::swap(settled_, other.settled_);
}

CodeSet CodeSet::from_sorted_unique(const std::uint64_t* p, std::size_t n, const Poll& poll) {
    Appender out;
    Pacer pace(poll);
    // Input goes in by slices so that the pacer is told of progress between them: 150,000 codes go
    // as 65,536, 65,536 and 18,928. The codes must ascend without duplicates across slices too.
    constexpr std::size_t kSlice = std::size_t{1} << 16;
    for (std::size_t at = 0; at < n; at += kSlice) {
        const std::size_t k = n - at < kSlice ? n - at : kSlice;
        out.append_sorted(p + at, k);
        pace.advance(k);
    }
    return out.finish();
}

// ---- the index ---------------------------------------------------------------------

// The node from node_lo_, the slice of it from the node's fences (every
// fence at most the code counts, each compared on its own: no load waits
// for another), then the entry within the slice: of the node itself only
// the slice's lines are read.
bool CodeSet::locate(std::uint64_t code, Pos& p) const noexcept {
    std::size_t ni = count_not_above(node_lo_.data(), node_lo_.size(), code);
    if (ni == 0) return false;
    --ni;
    const u64* f = fences_[ni].w;
    const std::size_t n = f[0];
    std::size_t s = 0;
    for (std::size_t k = 1; k < kFanout / kSlice; ++k) s += f[k] <= code;
    s = std::min(s, (n - 1) / kSlice);  // the fences past the last entry are ~0, which the code ~0 passes
    const std::size_t from = s * kSlice;
    const Node& nd = *nodes_[ni];
    // The slice's lines, two or three, asked for at once: the search's
    // first round reads two of them, its last probe may read the third.
    prefetch(nd.e() + from);
    prefetch(nd.e() + from + kSlice - 1);
    p = {ni, from + entries_not_above(nd.e() + from, std::min<std::size_t>(kSlice, n - from), code) - 1};
    return true;
}

// Moves p to the following container, across nodes if needed. At the last container it returns
// false and leaves p as it was. Slot 0 of the next node exists because no node in the index is
// empty.
bool CodeSet::next(Pos& p) const noexcept {
    if (p.ci + 1 < nodes_[p.ni]->n) {
        ++p.ci;
        return true;
    }
    if (p.ni + 1 < nodes_.size()) {
        p = {p.ni + 1, 0};
        return true;
    }
    return false;
}

// Room for one more node in each vector of the top level (doubling, from
// one: a small set pays for the nodes it has).
void CodeSet::reserve_top_slot() {
    const std::size_t want = std::max<std::size_t>(1, 2 * nodes_.size());
    if (nodes_.size() == nodes_.capacity()) nodes_.reserve(want);
    if (node_lo_.size() == node_lo_.capacity()) node_lo_.reserve(want);
    if (fences_.size() == fences_.capacity()) fences_.reserve(want);
}

void CodeSet::refence(std::size_t ni) noexcept {
    const Node& nd = *nodes_[ni];
    u64* w = fences_[ni].w;
    w[0] = nd.n;
    for (std::uint32_t k = 1; k < kFanout / kSlice; ++k) w[k] = k * kSlice < nd.n ? nd.e()[k * kSlice].lo : ~u64{0};
}

void CodeSet::set_lo(Pos p, std::uint64_t lo) noexcept {
    Node& nd = *nodes_[p.ni];
    nd.e()[p.ci].lo = lo;
    if (p.ci == 0) node_lo_[p.ni] = lo;
    else if (p.ci % kSlice == 0) fences_[p.ni].w[p.ci / kSlice] = lo;
}

CodeSet::Container* CodeSet::last_container() noexcept {
    if (nodes_.empty()) return nullptr;
    Node& nd = *nodes_.back();
    return nd.e()[nd.n - 1].c;
}

// Node ni with room for `entries` (at most kFanout): when it has not, a
// node of twice its room (or more) takes its entries. Strong: the new node
// is the one allocation.
void CodeSet::make_room(std::size_t ni, std::size_t entries) {
    Node& nd = *nodes_[ni];
    if (entries <= nd.cap) return;
    std::uint32_t cap = nd.cap;
    while (cap < entries) cap *= 2;
    NodePtr grown = make_node(cap);
    std::memcpy(grown->e(), nd.e(), nd.n * sizeof(Entry));
    grown->n = nd.n;
    nd.n = 0;  // its containers are the new node's now
    nodes_[ni] = std::move(grown);
}

// Halves full node p.ni: its upper half goes to a new node after it (of
// kFanout entries, as it is likely to grow again), and p moves with its
// container. Strong: everything that may throw comes first.
void CodeSet::split_node(Pos& p) {
    NodePtr spare = make_node(kFanout);
    reserve_top_slot();
    Node& nd = *nodes_[p.ni];
    const std::uint32_t half = nd.n / 2;
    std::memcpy(spare->e(), nd.e() + half, (nd.n - half) * sizeof(Entry));
    spare->n = nd.n - half;
    nd.n = half;
    const auto at = static_cast<std::ptrdiff_t>(p.ni + 1);
    node_lo_.insert(node_lo_.begin() + at, spare->e()[0].lo);  // room reserved: no throw
    fences_.insert(fences_.begin() + at, Fences{});
    nodes_.insert(nodes_.begin() + at, std::move(spare));
    refence(p.ni);
    refence(p.ni + 1);
    if (p.ci >= half) p = {p.ni + 1, p.ci - half};
}

void CodeSet::append_container(Owned c) {
    settled_ = false;
    if (nodes_.empty() || nodes_.back()->n == kFanout) {
        NodePtr nd = make_node(kFirstCap);
        reserve_top_slot();
        nd->e()[0] = {c->lo, c.release()};
        nd->n = 1;
        node_lo_.push_back(nd->e()[0].lo);
        fences_.push_back(Fences{});
        nodes_.push_back(std::move(nd));
        refence(nodes_.size() - 1);
        return;
    }
    make_room(nodes_.size() - 1, nodes_.back()->n + std::size_t{1});
    Node& nd = *nodes_.back();
    nd.e()[nd.n] = {c->lo, c.release()};
    ++nd.n;
    refence(nodes_.size() - 1);
}

// Inserts c at position `before` (ci may equal the node's n: after its last
// container). A full node is split in two first, one without room grows;
// everything that may throw happens before the index changes.
void CodeSet::insert_container(Pos before, Owned c) {
    if (nodes_.empty()) {
        append_container(std::move(c));
        return;
    }
    if (nodes_[before.ni]->n == kFanout) {
        // The container at `before` may be one past the node's last: it
        // follows the half that ends there.
        Pos at = before;
        const bool past = at.ci == nodes_[at.ni]->n;
        if (past) --at.ci;
        split_node(at);
        before = {at.ni, at.ci + past};
    }
    make_room(before.ni, nodes_[before.ni]->n + std::size_t{1});
    Node& nd = *nodes_[before.ni];
    std::memmove(nd.e() + before.ci + 1, nd.e() + before.ci, (nd.n - before.ci) * sizeof(Entry));
    nd.e()[before.ci] = {c->lo, c.release()};
    ++nd.n;
    node_lo_[before.ni] = nd.e()[0].lo;
    refence(before.ni);
}

// Puts pieces (1 to 3, ascending, covering what the container at p held
// and more) in its place.
void CodeSet::replace_container(Pos p, std::vector<Owned>& pieces) {
    assert(!pieces.empty() && pieces.size() <= 3);
    const std::size_t extra = pieces.size() - 1;
    // Room first: a split of the node, or a larger node, changes no code.
    if (nodes_[p.ni]->n + extra > kFanout) split_node(p);
    make_room(p.ni, nodes_[p.ni]->n + extra);
    Node& nd = *nodes_[p.ni];
    containers::Free{}(nd.e()[p.ci].c);
    std::memmove(nd.e() + p.ci + 1 + extra, nd.e() + p.ci + 1, (nd.n - p.ci - 1) * sizeof(Entry));
    for (std::size_t i = 0; i < pieces.size(); ++i) nd.e()[p.ci + i] = {pieces[i]->lo, pieces[i].release()};
    nd.n += static_cast<std::uint32_t>(extra);
    node_lo_[p.ni] = nd.e()[0].lo;
    refence(p.ni);
}

// ---- single insertion ---------------------------------------------------------------

namespace {

// The container that results from adding `code` (within its chunk and not
// yet a member) to chunk container c, or null when c changed in place.
Owned chunk_with(CodeSet::Container& c, u64 code) {
    // Changes c where its storage allows, else builds a replacement and leaves c as it was.
    // Neither size_ nor the index is updated, so the caller must do both, including the index copy
    // of lo if code is a new lowest member.
    const containers::Chunk ch = c.chunk();
    const u32 p = ch.position(code);
    switch (c.kind) {
        case Kind::bitmap:
            containers::bitmap::set(c.words(), p);
            break;
        case Kind::array: {
            const u32 i = containers::array::lower_bound(c, p);
            if (c.n < c.cap) {
                std::memmove(c.positions() + i + 1, c.positions() + i, (c.n - i) * sizeof(std::uint16_t));
                c.positions()[i] = static_cast<std::uint16_t>(p);
                ++c.n;
                break;
            }
            std::vector<std::uint16_t> grown(c.positions(), c.positions() + c.n);
            grown.insert(grown.begin() + i, static_cast<std::uint16_t>(p));
            if (grown.size() <= containers::kArrayCap) {
                // Grow by a quarter, so that one built by insertions wastes little.
                const u32 cap = std::min<u32>(containers::kArrayCap, static_cast<u32>(grown.size()) + static_cast<u32>(grown.size()) / 4 + 4);
                // A full array of 8 becomes one of 9 positions with capacity 9 + 2 + 4 = 15,
                // limited to kArrayCap.
                Owned out = containers::make(Kind::array, cap);
                std::memcpy(out->positions(), grown.data(), grown.size() * sizeof(std::uint16_t));
                out->n = static_cast<u32>(grown.size());
                out->count = out->n;
                out->key = c.key;
                out->k = c.k;
                out->lo = std::min(c.lo, code);
                out->hi = std::max(c.hi, code);
                return out;
            }
            // The list has outgrown kArrayCap, so the container is rebuilt from all its positions.
            return containers::from_positions(ch, grown.data(), static_cast<u32>(grown.size()));
        }
        // The other chunk kinds have no cheap way to take one more member: their members are
        // spread into a bit table, the new bit is set, and a container is built from the result.
        // The count is one more because code was not a member.
        default: {
            containers::ChunkBits bits{};
            const u64 count = containers::add_members(c, ch, c.lo, c.hi, bits);
            containers::bitmap::set(bits.words, p);
            return containers::from_bits(ch, bits.words, count + 1);
        }
    }
    // Reached after a change in place, by a bitmap or an array with room.
    ++c.count;
    c.lo = std::min(c.lo, code);
    c.hi = std::max(c.hi, code);
    return nullptr;
}

// A full sparse container with `code` added at index i: one chunk
// container when all of them share a chunk, else two halves.
std::vector<Owned> split_sparse(const CodeSet::Container& c, u32 i, u64 code) {
    std::vector<u64> all(c.codes(), c.codes() + c.n);
    all.insert(all.begin() + i, code);
    std::vector<Owned> out;
    containers::Chunk ch;
    // Codes that share a chunk can be stored as positions within it, so one container replaces the
    // full one. Otherwise the codes are halved below.
    if (common_chunk(all.data(), all.size(), ch)) {
        std::vector<std::uint16_t> pos(all.size());
        for (std::size_t j = 0; j < all.size(); ++j) pos[j] = static_cast<std::uint16_t>(ch.position(all[j]));
        out.push_back(containers::from_positions(ch, pos.data(), static_cast<u32>(pos.size())));
        return out;
    }
    // An odd total gives the extra code to the second half: 257 codes would split into 128 and
    // 129.
    const std::size_t half = all.size() / 2;
    for (const auto& [from, n] : {std::pair{std::size_t{0}, half}, std::pair{half, all.size() - half}}) {
        // Each half gets a quarter more room than it needs, so 128 codes get capacity 160 if
        // kSparseCap allows, and the next insertions can be done in place.
        Owned piece = containers::make(Kind::sparse, static_cast<u32>(std::min<std::size_t>(containers::kSparseCap, n + n / 4)));
        std::memcpy(piece->codes(), all.data() + from, n * sizeof(u64));
        piece->n = static_cast<u32>(n);
        piece->count = n;
        piece->lo = all[from];
        piece->hi = all[from + n - 1];
        out.push_back(std::move(piece));
    }
    return out;
}

}  // namespace

bool CodeSet::insert(std::uint64_t code) {
    settled_ = false;  // whether or not the code is new: no test needed to be safe
    if (nodes_.empty()) {
        append_container(containers::sparse::make(&code, 1));
        size_ = 1;
        return true;
    }
    Pos p;
    if (!locate(code, p)) return insert_between(false, {}, code);
    Container& c = *at(p);
    prefetch_container(c);
    // A sparse container with room takes the code, whether in its range or
    // past its last code (where insert_between hands it the code too): the
    // common case, kept short.
    if (c.kind == Kind::sparse && c.n < c.cap) return insert_into_sparse(p, c, code);
    if (code <= c.hi) return insert_in_range(p, code);
    return insert_between(true, p, code);
}

inline bool CodeSet::insert_into_sparse(Pos p, Container& c, std::uint64_t code) noexcept {
    const u32 i = containers::sparse::lower_bound(c, code);
    if (i < c.n && c.codes()[i] == code) return false;
    std::memmove(c.codes() + i + 1, c.codes() + i, (c.n - i) * sizeof(u64));
    c.codes()[i] = code;
    ++c.n;
    ++c.count;
    c.lo = c.codes()[0];
    c.hi = c.codes()[c.n - 1];
    set_lo(p, c.lo);
    ++size_;
    return true;
}

// `code` lies in the range of the container at p.
bool CodeSet::insert_in_range(Pos p, std::uint64_t code) {
    Container& c = *at(p);
    std::vector<Owned> pieces;
    if (c.kind == Kind::sparse) {
        if (c.n < c.cap) return insert_into_sparse(p, c, code);
        const u32 i = containers::sparse::lower_bound(c, code);
        if (i < c.n && c.codes()[i] == code) return false;
        if (grows(c)) {
            // A larger container takes its place in the same entry: the one
            // allocation comes first, so a failure changes nothing.
            Owned grown = sparse_with(c, i, code, grown_sparse_cap(c.cap));
            Entry& e = nodes_[p.ni]->e()[p.ci];
            e.c = grown.release();
            containers::Free{}(&c);
            set_lo(p, e.c->lo);
            ++size_;
            return true;
        }
        pieces = split_sparse(c, i, code);
    } else if (containers::contains(c, code)) {
        return false;
    } else if (c.is_chunk_kind() && c.chunk().holds(code)) {
        Owned changed = chunk_with(c, code);
        if (!changed) {
            ++size_;
            return true;
        }
        pieces.push_back(std::move(changed));
    } else {
        // Off the container's lattice, or a hole inside a full range: the
        // container splits around the code.
        if (Owned left = containers::restrict(c, c.lo, code - 1)) pieces.push_back(std::move(left));
        pieces.push_back(containers::sparse::make(&code, 1));
        if (Owned right = containers::restrict(c, code + 1, c.hi)) pieces.push_back(std::move(right));
    }
    replace_container(p, pieces);
    ++size_;
    return true;
}

// `code` lies above the container at `left` (when has_left) and below the
// next one: it joins one of them if it can, else it starts a container.
bool CodeSet::insert_between(bool has_left, Pos left, std::uint64_t code) {
    if (has_left) {
        Container& c = *at(left);
        bool joins = false;
        switch (c.kind) {
            case Kind::sparse: joins = true; break;
            case Kind::full: {
                u64 after = c.hi;
                if (lattice::member_after(after, c.k, c.key) && after == code) {
                    c.hi = code;
                    ++c.count;
                    ++size_;
                    return true;
                }
                break;
            }
            default: joins = c.chunk().holds(code); break;
        }
        if (joins) {
            insert_in_range(left, code);
            return true;
        }
    }
    Pos right{0, 0};
    const bool has_right = has_left ? next(right = left) : true;
    if (has_right) {
        Container& c = *at(right);
        bool joins = false;
        switch (c.kind) {
            case Kind::sparse: joins = c.n < c.cap || grows(c); break;
            case Kind::full: {
                u64 before = c.lo;
                if (before != 0 && lattice::prev_member(--before, c.k, c.key) && before == code) {
                    c.lo = code;
                    ++c.count;
                    set_lo(right, code);
                    ++size_;
                    return true;
                }
                break;
            }
            default: joins = c.chunk().holds(code); break;
        }
        if (joins) {
            // The code becomes the container's new first member.
            std::vector<Owned> pieces;
            if (c.kind == Kind::sparse) {
                if (c.n < c.cap) {
                    std::memmove(c.codes() + 1, c.codes(), c.n * sizeof(u64));
                    c.codes()[0] = code;
                    ++c.n;
                    ++c.count;
                    c.lo = code;
                } else {
                    pieces.push_back(sparse_with(c, 0, code, grown_sparse_cap(c.cap)));
                }
            } else if (Owned changed = chunk_with(c, code)) {
                pieces.push_back(std::move(changed));
            }
            if (pieces.empty()) set_lo(right, code);
            else replace_container(right, pieces);
            ++size_;
            return true;
        }
    }
    // A container of its own, after `left` (or first of all).
    Owned c = containers::sparse::make(&code, 1);
    if (has_left) {
        insert_container({left.ni, left.ci + 1}, std::move(c));
    } else {
        insert_container({0, 0}, std::move(c));
    }
    ++size_;
    return true;
}

// ---- lookups in groups ----------------------------------------------------------------------

void CodeSet::contains_many(const std::uint64_t* codes, bool* out, std::size_t n) const noexcept {
    constexpr std::size_t kGroup = 16;
    for (std::size_t from = 0; from < n; from += kGroup) {
        const std::size_t g = n - from < kGroup ? n - from : kGroup;
        const u64* q = codes + from;
        const Container* c[kGroup];
        // The container of each code (the index is small and mostly cached),
        // its header asked for.
        for (std::size_t i = 0; i < g; ++i) {
            Pos p;
            c[i] = locate(q[i], p) ? at(p) : nullptr;
            if (c[i] != nullptr) prefetch(c[i]);
        }
        // Sparse containers: one branch-free binary search per code, all of
        // them a level at a time, each next probe asked for a level ahead.
        const u64* base[kGroup];
        u32 len[kGroup];
        u32 most = 0;
        for (std::size_t i = 0; i < g; ++i) {
            const Container* ci = c[i];
            // Codes that need no sparse search get length 0: those without a container, above its
            // hi, or in a container of another kind.
            if (ci != nullptr && ci->kind == Kind::sparse && q[i] <= ci->hi) {
                base[i] = ci->codes();
                len[i] = ci->n;
                most = std::max(most, ci->n);
                prefetch(base[i] + len[i] / 2);
            } else {
                len[i] = 0;
            }
        }
        // most shrinks by the same rule as each len and starts as the largest, so once it is 1 all
        // searches are done. Lengths 5 and 3 go 5, 3, 2, 1 and 3, 2, 1, the shorter one being
        // skipped once it reaches 1.
        while (most > 1) {
            for (std::size_t i = 0; i < g; ++i) {
                if (len[i] <= 1) continue;
                const u32 half = len[i] / 2;
                // The comparison is strict, so base ends on the last code below q, or on the first
                // code if none is below.
                base[i] = base[i][half] < q[i] ? base[i] + half : base[i];
                len[i] -= half;
                prefetch(base[i] + len[i] / 2);
            }
            most -= most / 2;
        }
        for (std::size_t i = 0; i < g; ++i) {
            const Container* ci = c[i];
            if (ci == nullptr || q[i] > ci->hi) {
                out[from + i] = false;
            } else if (ci->kind == Kind::sparse) {
                // The match is therefore at base or right after it: in 10, 20, 30 a search for 20
                // ends on 10 and finds it next. The bound keeps a search that ends on the last
                // code from reading past the array.
                out[from + i] = len[i] != 0 && (*base[i] == q[i] || (base[i] + 1 < ci->codes() + ci->n && base[i][1] == q[i]));
            } else {
                out[from + i] = containers::contains(*ci, q[i]);
            }
        }
    }
}

// ---- iteration --------------------------------------------------------------------------

void CodeSet::const_iterator::enter() noexcept {
    c_ = cursor_.get();
    if (c_ == nullptr) return;
    i_ = 0;
    cur_ = c_->lo;
    switch (c_->kind) {
        case Kind::bitmap:
        case Kind::product:
        case Kind::packed: {
            u64 w = containers::bits_word(*c_, 0);
            while (w == 0) w = containers::bits_word(*c_, ++i_);
            bits_ = w & (w - 1);  // the first member is cur_ = lo
            break;
        }
        case Kind::spans: p_ = c_->spans()[0].first; break;
        default: break;
    }
}

void CodeSet::const_iterator::step() noexcept {
    const Container& c = *c_;
    if (cur_ == c.hi) {
        cursor_.advance();
        enter();
        return;
    }
    switch (c.kind) {
        case Kind::sparse: cur_ = c.codes()[++i_]; return;
        case Kind::array: cur_ = c.chunk().code(c.positions()[++i_]); return;
        case Kind::bitmap:
        case Kind::product:
        case Kind::packed: {
            while (bits_ == 0) bits_ = containers::bits_word(c, ++i_);
            cur_ = c.chunk().code((i_ << 6) | static_cast<u32>(std::countr_zero(bits_)));
            bits_ &= bits_ - 1;
            return;
        }
        case Kind::spans: {
            const containers::Chunk ch = c.chunk();
            const containers::ChunkHoles holes(ch);
            u32 p = p_ + 1;
            for (;;) {
                const containers::Span s = c.spans()[i_];
                if (p > s.last) {
                    p = c.spans()[++i_].first;
                    break;
                }
                if (!holes.any()) break;
                p = holes.next_member(p, u32{s.last} + 1);
                if (p <= s.last) break;
            }
            p_ = p;
            cur_ = ch.code(p);
            return;
        }
        case Kind::full: lattice::member_after(cur_, c.k, c.key); return;
    }
}

// ---- assembling ---------------------------------------------------------------------------

void CodeSet::Assembler::push(Owned c) {
    // Both checks come before the set is touched, so a refused container leaves what was assembled
    // so far intact.
    if (!containers::check(*c)) throw std::invalid_argument("a container breaks its own invariants");
    const Container* last = out_.last_container();
    // The comparison is strict, so a container that starts on the last code already held is
    // refused too.
    if (last != nullptr && !(last->hi < c->lo)) throw std::invalid_argument("containers out of order");
    // The count is read first because c is empty once it has been moved.
    const u64 count = c->count;
    out_.append_container(std::move(c));
    out_.size_ += count;
}

// ---- inspection -------------------------------------------------------------------------

std::size_t CodeSet::container_count() const noexcept {
    std::size_t n = 0;
    for (const auto& nd : nodes_) n += nd->n;
    return n;
}

std::size_t CodeSet::memory_bytes() const noexcept {
    std::size_t bytes = node_lo_.capacity() * sizeof(u64) + fences_.capacity() * sizeof(Fences) +
                        nodes_.capacity() * sizeof(NodePtr);
    for (const auto& nd : nodes_) bytes += Node::bytes(nd->cap);
    for_each_container([&](const Container& c) { bytes += containers::memory_bytes(c); });
    return bytes;
}

double CodeSet::bytes_for(double codes, double fulls, double chunks) noexcept {
    // An index entry is 16 bytes (lo, pointer) plus its share of a full
    // node's header, as in a set built in bulk, whose nodes are full but the
    // last (a node grows by doubling, so that one holds at least half its room).
    // The top level's share (its fences, 1.1 bytes an entry) is left out: a
    // figure that refusals quote stays what it was, less than 0.1% below a
    // bulk-built set's bytes.
    constexpr double entry = Node::bytes(kFanout) / double(kFanout);
    constexpr double header = sizeof(Container) + entry;
    return codes * (sizeof(u64) + header / containers::kSparseCap) + fulls * header +
           chunks * (header + containers::kWords * sizeof(u64));
}

double CodeSet::bytes_for_chunk(double codes, bool product) noexcept {
    constexpr double header = sizeof(Container) + Node::bytes(kFanout) / double(kFanout);
    constexpr double bitmap = containers::kWords * sizeof(u64);
    constexpr double product_payload = 8 * sizeof(u64);  // two 256-bit offset masks
    return header + (product ? product_payload : std::min(bitmap, codes * sizeof(std::uint16_t)));
}

bool CodeSet::check_invariants() const {
    if (node_lo_.size() != nodes_.size() || fences_.size() != nodes_.size()) return false;
    u64 total = 0;
    bool first = true;
    u64 prev_hi = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node& nd = *nodes_[i];
        if (nd.cap < kFirstCap || nd.cap > kFanout || !std::has_single_bit(nd.cap)) return false;
        if (nd.n == 0 || nd.n > nd.cap || node_lo_[i] != nd.e()[0].lo || fences_[i].w[0] != nd.n) return false;
        for (std::uint32_t k = 1; k < kFanout / kSlice; ++k)
            if (fences_[i].w[k] != (k * kSlice < nd.n ? nd.e()[k * kSlice].lo : ~u64{0})) return false;
        for (std::size_t j = 0; j < nd.n; ++j) {
            const Container& c = *nd.e()[j].c;
            if (!containers::check(c) || nd.e()[j].lo != c.lo) return false;
            if (!first && !(prev_hi < c.lo)) return false;
            first = false;
            prev_hi = c.hi;
            total += c.count;
        }
    }
    return total == size_;
}

}  // namespace quadrel
