// CodeSet: block maintenance on insertion, the bulk appender, run finding,
// and the set algebra. The layout and its invariants are drawn in
// code_set.hpp.
#include "core/code_set.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "core/memory_budget.hpp"

namespace quadrel {

namespace {

using code_set_detail::count_below;
using code_set_detail::count_not_above;

constexpr std::size_t kCap = CodeSet::kBlockCapacity;
constexpr std::size_t kFan = CodeSet::kNodeFanout;

// A full block shares its overflow with a sibling only when the sibling has
// at least this many free slots; otherwise two blocks become three. Sharing
// with a nearly full sibling would just repeat on the next few insertions.
constexpr std::size_t kMinShare = kCap / 8;

// When one operand has at least this many times as many codes as the other,
// the codes of the smaller one are looked up in the larger instead of walking
// both: a lookup costs about one cache miss (tens of ns, more once the larger
// set outgrows the caches), a merge step 2-3 ns.
constexpr std::size_t kLookupRatio = 32;

bool lopsided(const CodeSet& small, const CodeSet& large) noexcept {
    return small.size() * kLookupRatio <= large.size();
}

// A lookup of one code in the larger set counts as this many units of work:
// about what it costs against a merge step (kLookupRatio says the same).
constexpr std::size_t kLookupWork = kLookupRatio;

// c ? if_true : if_false, computed with masks: compilers tend to turn a
// conditional into a branch here, which mispredicts on every other code.
inline std::uint64_t pick(bool c, std::uint64_t if_true, std::uint64_t if_false) noexcept {
    const std::uint64_t m = std::uint64_t{0} - c;
    return (if_true & m) | (if_false & ~m);
}

}  // namespace

// Forward reader over a set's blocks. Either at_end() or p < e, where [p, e)
// is the unread part of the current block.
struct CodeSet::Cursor {
    const CodeSet* set;
    std::size_t ni = 0;
    std::size_t bi = 0;
    const std::uint64_t* p = nullptr;
    const std::uint64_t* e = nullptr;

    explicit Cursor(const CodeSet& s) noexcept : set(&s) {
        if (!s.nodes_.empty()) load();
    }
    bool at_end() const noexcept { return p == nullptr; }
    std::size_t left() const noexcept { return static_cast<std::size_t>(e - p); }
    void load() noexcept {
        const Block* b = set->nodes_[ni]->blk[bi];
        p = b->keys;
        e = b->keys + b->n;
    }
    void next_block() noexcept {
        if (++bi == set->nodes_[ni]->n) {
            bi = 0;
            if (++ni == set->nodes_.size()) {
                p = e = nullptr;
                return;
            }
        }
        load();
    }
    // Sync after a loop advanced p: move on when the block is used up.
    void settle() noexcept {
        if (p == e) next_block();
    }
    // Moves to the first code >= key (or to the end). Within the current
    // block this is a binary search of the rest of the block; beyond it the
    // index is searched from the current node on.
    void seek(std::uint64_t key) noexcept {
        assert(!at_end());
        if (key <= e[-1]) {
            p += count_below(p, left(), key);
            return;
        }
        const std::vector<std::uint64_t>& nf = set->node_first_;
        ni += count_not_above(nf.data() + ni + 1, nf.size() - ni - 1, key);
        const Node& nd = *set->nodes_[ni];
        bi = count_not_above(nd.first, nd.n, key) - 1;
        load();
        p += count_below(p, left(), key);
        settle();
    }
};

// ---- construction, assignment ---------------------------------------------

// A copy is rebuilt through an Appender, so its blocks are full whatever the
// fill of the original's.
CodeSet::CodeSet(const CodeSet& other) {
    Appender out;
    for (const auto& nd : other.nodes_)
        for (std::uint32_t j = 0; j < nd->n; ++j) out.append_plain_sorted(nd->blk[j]->keys, nd->blk[j]->n);
    CodeSet copy = out.finish();
    copy.runs_ = other.runs_;
    copy.run_size_ = other.run_size_;
    swap(copy);
}

CodeSet::CodeSet(CodeSet&& other) noexcept
    : node_first_(std::move(other.node_first_)),
      nodes_(std::move(other.nodes_)),
      size_(std::exchange(other.size_, 0)),
      runs_(std::move(other.runs_)),
      run_size_(std::exchange(other.run_size_, 0)) {
    other.node_first_.clear();
    other.nodes_.clear();
    other.runs_.clear();
}

CodeSet& CodeSet::operator=(const CodeSet& other) {
    if (this != &other) {
        CodeSet copy(other);
        swap(copy);
    }
    return *this;
}

CodeSet& CodeSet::operator=(CodeSet&& other) noexcept {
    if (this != &other) {
        CodeSet moved(std::move(other));
        swap(moved);
    }
    return *this;
}

CodeSet::~CodeSet() = default;

void CodeSet::clear() noexcept {
    CodeSet gone;
    swap(gone);  // also gives back the index vectors' storage
}

void CodeSet::swap(CodeSet& other) noexcept {
    node_first_.swap(other.node_first_);
    nodes_.swap(other.nodes_);
    std::swap(size_, other.size_);
    runs_.swap(other.runs_);
    std::swap(run_size_, other.run_size_);
}

namespace {

// Whether y is the member of (k, r) that follows x (x a member).
inline bool follows(std::uint64_t x, std::uint64_t y, unsigned k, std::uint64_t r) noexcept {
    const std::uint64_t s = runs::stride_of(k);
    if (y - x == s) return !runs::is_hole(y);
    // Otherwise every lattice point strictly between must be a hole, the
    // one after x and the one before y first of all (cheap rejections for
    // random codes, a quarter of which are holes).
    if (((y - x) & (s - 1)) != 0 || !runs::is_hole(x + s) || !runs::is_hole(y - s) || runs::is_hole(y)) return false;
    std::uint64_t z = x;
    return runs::member_after(z, k, r) && z == y;
}

}  // namespace

// Finds chains: from each code that is no hole, the stride is the largest
// power of four dividing the step to the next code, and the chain goes on
// while each code is the next member of that lattice. Chains of kMinRun or
// more codes become runs; the rest stay plain. Random codes fail the first
// test of follows() almost always, so the scan costs a few operations per
// code.
CodeSet CodeSet::from_sorted_unique(const std::uint64_t* p, std::size_t n) {
    Appender out;
    std::size_t plain = 0;  // p[plain..i) wait to be appended as plain codes
    std::size_t i = 0;
    while (i + kMinRun <= n) {
        const std::uint64_t x = p[i], d = p[i + 1] - x;
        const unsigned k = static_cast<unsigned>(std::countr_zero(d)) / 2;
        const std::uint64_t s = runs::stride_of(k);
        // The common rejection: the step is not the stride, and x + s has the
        // same hole bits (bits 26 and up) as x, so it is no hole either
        // (x being a member) and the step cannot be a jump over holes.
        constexpr std::uint64_t kBelowHoles = (std::uint64_t{1} << 26) - 1;
        if (d != s && s <= kBelowHoles && (x & kBelowHoles) + s <= kBelowHoles) {
            ++i;
            continue;
        }
        if (runs::is_hole(x)) {
            ++i;
            continue;
        }
        const std::uint64_t r = x & (s - 1);
        std::size_t j = i;
        while (j + 1 < n && follows(p[j], p[j + 1], k, r)) ++j;
        if (j - i + 1 < kMinRun) {
            ++i;
            continue;
        }
        out.append_sorted(p + plain, i - plain);
        out.append_run(x, p[j], k, r, j - i + 1);
        i = plain = j + 1;
    }
    out.append_sorted(p + plain, n - plain);
    return out.finish();
}

CodeSet CodeSet::from_values(std::vector<std::uint64_t> v) {
    // Sort only the part after the longest sorted prefix, then merge, so
    // input that is already (or almost) in order costs little more than the
    // scan.
    const auto mid = std::is_sorted_until(v.begin(), v.end());
    if (mid != v.end()) {
        std::sort(mid, v.end());
        std::inplace_merge(v.begin(), mid, v.end());
    }
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return from_sorted_unique(v.data(), v.size());
}

// ---- single insertion: the slow paths --------------------------------------

std::unique_ptr<CodeSet::Block> CodeSet::new_block() {
    return std::unique_ptr<Block>(new Block);  // keys left uninitialised
}

bool CodeSet::insert_into_empty(std::uint64_t code) {
    auto b = new_block();
    auto nd = std::unique_ptr<Node>(new Node);
    node_first_.reserve(1);
    nodes_.reserve(1);
    // Nothing below throws.
    b->n = 1;
    b->keys[0] = code;
    nd->first[0] = code;
    nd->blk[0] = b.release();
    nd->n = 1;
    node_first_.push_back(code);
    nodes_.push_back(std::move(nd));
    size_ = 1;
    return true;
}

// Ensures both top-level vectors can take one more entry without
// reallocating, growing them geometrically.
void CodeSet::reserve_top_slot() {
    const std::size_t want = std::max<std::size_t>(4, 2 * nodes_.size());
    if (nodes_.size() == nodes_.capacity()) nodes_.reserve(want);
    if (node_first_.size() == node_first_.capacity()) node_first_.reserve(want);
}

// Everything that adding one block to node ni may need to allocate: a spare
// node for a split of a full node, and room in the top level. Called before
// any change, so an exception leaves the set untouched.
std::unique_ptr<CodeSet::Node> CodeSet::prepare_block_slot(std::size_t ni) {
    if (nodes_[ni]->n < kFan) return nullptr;
    auto spare = std::unique_ptr<Node>(new Node);
    reserve_top_slot();
    return spare;
}

void CodeSet::node_insert(Node& nd, std::size_t pos, Block* b) noexcept {
    assert(nd.n < kFan && pos <= nd.n && b->n > 0);
    std::memmove(nd.first + pos + 1, nd.first + pos, (nd.n - pos) * sizeof(std::uint64_t));
    std::memmove(nd.blk + pos + 1, nd.blk + pos, (nd.n - pos) * sizeof(Block*));
    nd.first[pos] = b->keys[0];
    nd.blk[pos] = b;
    ++nd.n;
}

// Puts the filled block b at position pos of node ni, taking ownership. A
// full node is split with the spare from prepare_block_slot: a block beyond
// the end of the last node, or before the start of the first, opens a node of
// its own (so ascending or descending runs leave full nodes); otherwise the
// node is halved.
void CodeSet::place_block(std::size_t ni, std::size_t pos, Block* b, std::unique_ptr<Node> spare) noexcept {
    Node& nd = *nodes_[ni];
    if (nd.n < kFan) {
        node_insert(nd, pos, b);
        node_first_[ni] = nd.first[0];
        return;
    }
    assert(spare != nullptr && spare->n == 0);
    Node& sp = *spare;
    std::size_t at;  // top-level position of the new node
    if (pos == kFan && ni + 1 == nodes_.size()) {
        node_insert(sp, 0, b);
        at = ni + 1;
    } else if (pos == 0 && ni == 0) {
        node_insert(sp, 0, b);
        at = 0;
    } else {
        constexpr std::size_t half = kFan / 2;
        std::memcpy(sp.first, nd.first + half, (kFan - half) * sizeof(std::uint64_t));
        std::memcpy(sp.blk, nd.blk + half, (kFan - half) * sizeof(Block*));
        sp.n = static_cast<std::uint32_t>(kFan - half);
        nd.n = static_cast<std::uint32_t>(half);
        if (pos <= half) {
            node_insert(nd, pos, b);
        } else {
            node_insert(sp, pos - half, b);
        }
        node_first_[ni] = nd.first[0];
        at = ni + 1;
    }
    // Capacity was reserved: neither insertion reallocates or throws.
    node_first_.insert(node_first_.begin() + static_cast<std::ptrdiff_t>(at), sp.first[0]);
    nodes_.insert(nodes_.begin() + static_cast<std::ptrdiff_t>(at), std::move(spare));
}

// Takes the codes of the consecutive blocks bs[0..m) plus `code` (at offset
// `at` of their concatenation) and deals them out evenly over those blocks,
// keeping the order. The first block keeps its first code unless at == 0.
void CodeSet::spread(Block* const* bs, std::size_t m, std::size_t at, std::uint64_t code) noexcept {
    std::uint64_t tmp[2 * kCap + 1];
    std::size_t t = 0;
    for (std::size_t i = 0; i < m; ++i) {
        assert(t + bs[i]->n <= 2 * kCap);
        std::memcpy(tmp + t, bs[i]->keys, bs[i]->n * sizeof(std::uint64_t));
        t += bs[i]->n;
    }
    assert(at <= t);
    std::memmove(tmp + at + 1, tmp + at, (t - at) * sizeof(std::uint64_t));
    tmp[at] = code;
    ++t;
    const std::size_t base = t / m;
    const std::size_t extra = t % m;
    std::size_t off = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t c = base + (i < extra);
        assert(c >= 1 && c <= kCap);
        std::memcpy(bs[i]->keys, tmp + off, c * sizeof(std::uint64_t));
        bs[i]->n = static_cast<std::uint32_t>(c);
        off += c;
    }
}

// `code` belongs in the full block at `at`. Siblings are only looked for in
// the same node, which keeps every change local to one node.
void CodeSet::insert_into_full(Pos at, std::uint64_t code) {
    Node& nd = *nodes_[at.ni];
    const std::size_t bi = at.bi;
    const std::size_t k = at.k;
    Block* const b = nd.blk[bi];
    Block* const right = bi + 1 < nd.n ? nd.blk[bi + 1] : nullptr;
    Block* const left = bi > 0 ? nd.blk[bi - 1] : nullptr;
    assert(b->n == kCap);

    if (k == kCap) {
        // After b's last code: the front of the right sibling if it has room,
        // else a block of its own. Ascending runs therefore leave full blocks.
        if (right != nullptr && right->n < kCap) {
            std::memmove(right->keys + 1, right->keys, right->n * sizeof(std::uint64_t));
            right->keys[0] = code;
            ++right->n;
            nd.first[bi + 1] = code;
        } else {
            auto nb = new_block();
            auto spare = prepare_block_slot(at.ni);
            nb->n = 1;
            nb->keys[0] = code;
            place_block(at.ni, bi + 1, nb.release(), std::move(spare));
        }
    } else if (k == 0) {
        // Below every code of the set (k == 0 happens nowhere else, as each
        // other block's first code is <= code and code is new): a new first
        // block, so descending runs leave full blocks too.
        assert(at.ni == 0 && bi == 0);
        auto nb = new_block();
        auto spare = prepare_block_slot(0);
        nb->n = 1;
        nb->keys[0] = code;
        place_block(0, 0, nb.release(), std::move(spare));
    } else if (right != nullptr && kCap - right->n >= kMinShare) {
        Block* bs[2] = {b, right};
        spread(bs, 2, k, code);
        nd.first[bi + 1] = right->keys[0];
    } else if (left != nullptr && kCap - left->n >= kMinShare) {
        Block* bs[2] = {left, b};
        spread(bs, 2, left->n + k, code);
        nd.first[bi] = b->keys[0];
    } else {
        // Split: two blocks into three (about 2/3 full each), or one into two
        // when the node has no other block.
        auto nb = new_block();
        auto spare = prepare_block_slot(at.ni);
        nb->n = 0;
        std::size_t pos;
        if (right != nullptr) {
            Block* bs[3] = {b, nb.get(), right};
            spread(bs, 3, k, code);
            nd.first[bi + 1] = right->keys[0];
            pos = bi + 1;
        } else if (left != nullptr) {
            Block* bs[3] = {left, nb.get(), b};
            spread(bs, 3, left->n + k, code);
            nd.first[bi] = b->keys[0];
            pos = bi;
        } else {
            Block* bs[2] = {b, nb.get()};
            spread(bs, 2, k, code);
            pos = bi + 1;
        }
        place_block(at.ni, pos, nb.release(), std::move(spare));
    }
    ++size_;
    assert(node_ok(at.ni) && (at.ni + 1 >= nodes_.size() || node_ok(at.ni + 1)));
}

// ---- appender ------------------------------------------------------------

void CodeSet::Appender::open_block() {
    close_block();
    auto b = new_block();
    const bool new_node = out_.nodes_.empty() || out_.nodes_.back()->n == kFan;
    std::unique_ptr<Node> nd;
    if (new_node) {
        nd.reset(new Node);
        out_.reserve_top_slot();
    }
    // Nothing below throws.
    if (new_node) {
        out_.node_first_.push_back(0);  // set by finish()
        out_.nodes_.push_back(std::move(nd));
    }
    Node& last = *out_.nodes_.back();
    b->n = 0;
    keys_ = b->keys;
    last.first[last.n] = 0;  // set by close_block()
    last.blk[last.n] = b.release();
    ++last.n;
    n_ = 0;
}

void CodeSet::Appender::close_block() noexcept {
    if (keys_ == nullptr) return;
    Node& last = *out_.nodes_.back();
    Block* b = last.blk[last.n - 1];
    assert(n_ > 0);
    b->n = n_;
    last.first[last.n - 1] = b->keys[0];
    out_.size_ += n_;
    keys_ = nullptr;
    n_ = kCap;
}

void CodeSet::Appender::append_sorted(const std::uint64_t* p, std::size_t n) {
    // Near an open run code by code, until it closes; then in bulk.
    std::size_t i = 0;
    for (; i < n && open_; ++i) push_near_run(p[i]);
    append_plain_sorted(p + i, n - i);
}

void CodeSet::Appender::append_plain_sorted(const std::uint64_t* p, std::size_t n) {
    while (n != 0) {
        if (n_ == kCap) open_block();
        assert(n_ == 0 || keys_[n_ - 1] < *p);
        const std::size_t k = std::min<std::size_t>(n, kCap - n_);
        std::memcpy(keys_ + n_, p, k * sizeof(std::uint64_t));
        n_ += static_cast<std::uint32_t>(k);
        p += k;
        n -= k;
    }
}

// A code while a run is open: it continues the run, waits below the run's
// next member, or closes the run and goes on as a plain code.
void CodeSet::Appender::push_near_run(std::uint64_t code) {
    assert(open_ && code > run_.first);
    if (has_next_ && code == next_) {
        run_.last = code;
        if (run_.count != 0) ++run_.count;
        has_next_ = runs::member_after(next_, run_.k, run_.residue());
        return;
    }
    if (has_next_ && code < next_) {
        held_.push_back(code);
        return;
    }
    close_run();
    push_plain(code);
}

// Keeps the open run if it is long enough, else writes its members out; the
// held codes follow as plain codes either way, in order.
void CodeSet::Appender::close_run() {
    if (!open_) return;
    const std::uint64_t r = run_.residue();
    if (run_.count == 0) run_.count = runs::count_members(run_.first, run_.last, run_.k, r);
    if (run_.count >= kMinRun) {
        out_.runs_.push_back(run_);
        out_.run_size_ += run_.count;
        open_ = false;
        plain_floor_ = run_.last;
        for (const std::uint64_t c : held_) push_plain(c);
    } else {
        open_ = false;
        std::size_t h = 0;
        std::uint64_t x = run_.first;
        for (;;) {
            while (h < held_.size() && held_[h] < x) push_plain(held_[h++]);
            push_plain(x);
            if (x == run_.last || !runs::member_after(x, run_.k, r)) break;
        }
        for (; h < held_.size(); ++h) push_plain(held_[h]);
    }
    held_.clear();
}

void CodeSet::Appender::append_run(std::uint64_t lo, std::uint64_t hi, unsigned k, std::uint64_t r,
                                   std::uint64_t count) {
    std::uint64_t first = lo, last = hi;
    if (!runs::next_member(first, k, r) || first > hi) return;
    runs::prev_member(last, k, r);  // exists: first is one
    if (first == last) {
        push_back(first);
        return;
    }
    if (open_ && has_next_ && next_ == first && run_.k == k && run_.residue() == r) {
        run_.last = last;
        run_.count = (run_.count != 0 && count != 0) ? run_.count + count : 0;
        next_ = last;
        has_next_ = runs::member_after(next_, k, r);
        return;
    }
    close_run();
    // Codes just written that the new run continues backwards join it, if
    // they lie above everything a kept run covers.
    while (keys_ != nullptr && n_ > 0 && keys_[n_ - 1] > plain_floor_ && first != 0) {
        std::uint64_t before = first - 1;
        if (!runs::prev_member(before, k, r) || before != keys_[n_ - 1]) break;
        first = before;
        --n_;
        if (count != 0) ++count;
    }
    open_ = true;
    run_ = Run{first, last, count, k};
    next_ = last;
    has_next_ = runs::member_after(next_, k, r);
}

CodeSet CodeSet::Appender::finish() {
    close_run();
    if (keys_ != nullptr && n_ == 0) {
        // An opened block that received nothing (merges open blocks ahead).
        Node& last = *out_.nodes_.back();
        delete last.blk[--last.n];
        if (last.n == 0) {
            out_.nodes_.pop_back();
            out_.node_first_.pop_back();
        }
        keys_ = nullptr;
        n_ = kCap;
    }
    close_block();
    for (std::size_t i = 0; i < out_.nodes_.size(); ++i) out_.node_first_[i] = out_.nodes_[i]->first[0];
    assert(out_.check_invariants());
    CodeSet result(std::move(out_));
    plain_floor_ = 0;
    return result;
}

// ---- inspection ------------------------------------------------------------

std::size_t CodeSet::block_count() const noexcept {
    std::size_t n = 0;
    for (const auto& nd : nodes_) n += nd->n;
    return n;
}

std::size_t CodeSet::memory_bytes() const noexcept {
    return block_count() * sizeof(Block) + nodes_.size() * sizeof(Node) +
           node_first_.capacity() * sizeof(std::uint64_t) + nodes_.capacity() * sizeof(std::unique_ptr<Node>) +
           runs_.capacity() * sizeof(Run);
}

bool CodeSet::block_ok(const Block& b) noexcept {
    if (b.n == 0 || b.n > kCap) return false;
    for (std::size_t i = 1; i < b.n; ++i)
        if (!(b.keys[i - 1] < b.keys[i])) return false;
    return true;
}

// One block after a change: codes ascending, its index entry, and the seams
// with the blocks before and after it (possibly in other nodes).
bool CodeSet::seam_ok(std::size_t ni, std::size_t bi) const noexcept {
    const Node& nd = *nodes_[ni];
    const Block& b = *nd.blk[bi];
    if (!block_ok(b) || nd.first[bi] != b.keys[0] || node_first_[ni] != nd.first[0]) return false;
    const Block* prev = bi > 0 ? nd.blk[bi - 1] : ni > 0 ? nodes_[ni - 1]->blk[nodes_[ni - 1]->n - 1] : nullptr;
    const Block* next = bi + 1 < nd.n ? nd.blk[bi + 1] : ni + 1 < nodes_.size() ? nodes_[ni + 1]->blk[0] : nullptr;
    if (prev != nullptr && !(prev->keys[prev->n - 1] < b.keys[0])) return false;
    if (next != nullptr && !(b.keys[b.n - 1] < next->keys[0])) return false;
    return true;
}

// Index-level consistency of one node and its seams with the neighbouring
// nodes; looks at each block's ends only, so it is cheap enough to assert
// on every insertion.
bool CodeSet::node_ok(std::size_t ni) const noexcept {
    if (ni >= nodes_.size() || node_first_.size() != nodes_.size()) return false;
    const Node& nd = *nodes_[ni];
    if (nd.n == 0 || nd.n > kFan || node_first_[ni] != nd.first[0]) return false;
    for (std::size_t j = 0; j < nd.n; ++j) {
        const Block& b = *nd.blk[j];
        if (b.n == 0 || b.n > kCap || nd.first[j] != b.keys[0]) return false;
        if (j > 0 && !(nd.blk[j - 1]->keys[nd.blk[j - 1]->n - 1] < b.keys[0])) return false;
    }
    if (ni > 0) {
        const Node& prev = *nodes_[ni - 1];
        const Block& pb = *prev.blk[prev.n - 1];
        if (!(pb.keys[pb.n - 1] < nd.first[0])) return false;
    }
    if (ni + 1 < nodes_.size()) {
        const Block& lb = *nd.blk[nd.n - 1];
        if (!(lb.keys[lb.n - 1] < node_first_[ni + 1])) return false;
    }
    return true;
}

bool CodeSet::check_invariants() const {
    if (node_first_.size() != nodes_.size()) return false;
    std::size_t total = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (!node_ok(i)) return false;
        const Node& nd = *nodes_[i];
        for (std::size_t j = 0; j < nd.n; ++j) {
            if (!block_ok(*nd.blk[j])) return false;
            total += nd.blk[j]->n;
        }
    }
    if (total != size_) return false;
    std::uint64_t members = 0;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const Run& r = runs_[i];
        const std::uint64_t res = r.residue();
        if (r.k > 31 || !(r.first < r.last) || r.count < kMinRun) return false;
        if (!runs::is_member(r.first, r.k, res) || !runs::is_member(r.last, r.k, res)) return false;
        if (runs::count_members(r.first, r.last, r.k, res) != r.count) return false;
        if (i + 1 < runs_.size()) {
            const Run& n = runs_[i + 1];
            if (!(r.last < n.first)) return false;
            std::uint64_t after = r.last;
            if (n.k == r.k && n.residue() == res && runs::member_after(after, r.k, res) && after == n.first)
                return false;  // touching runs on one lattice
        }
        members += r.count;
    }
    if (members != run_size_) return false;
    if (!runs_.empty())
        for (const auto& nd : nodes_)
            for (std::uint32_t j = 0; j < nd->n; ++j)
                for (std::uint32_t q = 0; q < nd->blk[j]->n; ++q)
                    if (run_holds(nd->blk[j]->keys[q])) return false;
    return true;
}

bool operator==(const CodeSet& a, const CodeSet& b) noexcept {
    if (a.size() != b.size()) return false;
    if (!a.runs_.empty() || !b.runs_.empty()) return intersection_size(a, b) == a.size();
    CodeSet::Cursor ca(a), cb(b);
    while (!ca.at_end()) {
        const std::size_t k = std::min(ca.left(), cb.left());
        if (std::memcmp(ca.p, cb.p, k * sizeof(std::uint64_t)) != 0) return false;
        ca.p += k;
        cb.p += k;
        ca.settle();
        cb.settle();
    }
    return true;
}

// ---- set algebra -------------------------------------------------------------

// The walks below share one shape. Each round covers `steps` steps, bounded
// by what is left in both current blocks (and in the output block), so no
// step needs a bounds check. A step compares the two heads x and y and
// advances one or both inputs, with no branch on the data: with random codes
// any branch would mispredict half the time. The next code of each input is
// loaded before the comparison is known and chosen with pick(), so the chain
// from one comparison to the next is a few register operations instead of a
// load; this reads one code ahead, hence the last step of a round is done
// apart. Before each round, a block that lies wholly below the other side's
// next code is copied or skipped in one go.

// One linear pass over both sets. The template flags say which codes to
// keep: those only in a, those only in b, those in both. Each step writes the
// smaller head and moves the output on when that code is kept. The poll is
// paced by rounds and whole blocks, never inside a round.
template <bool kKeepA, bool kKeepB, bool kKeepBoth>
CodeSet CodeSet::merge(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    Appender out;
    Pacer pace(poll);
    Cursor ca(a), cb(b);
    while (!ca.at_end() && !cb.at_end()) {
        if (ca.e[-1] < *cb.p) {
            pace.advance(ca.left());
            if constexpr (kKeepA) out.append_sorted(ca.p, ca.left());
            ca.next_block();
            continue;
        }
        if (cb.e[-1] < *ca.p) {
            pace.advance(cb.left());
            if constexpr (kKeepB) out.append_sorted(cb.p, cb.left());
            cb.next_block();
            continue;
        }
        std::size_t room;
        std::uint64_t* const w0 = out.reserve_run(room);
        std::uint64_t* w = w0;
        const std::uint64_t* pa = ca.p;
        const std::uint64_t* pb = cb.p;
        std::uint64_t x = *pa;
        std::uint64_t y = *pb;
        auto step = [&w](std::uint64_t u, std::uint64_t v, bool& au, bool& av) {
            const bool lt = u < v;
            const bool gt = v < u;
            *w = pick(lt, u, v);
            w += (kKeepA & lt) | (kKeepB & gt) | (kKeepBoth & !(lt | gt));
            au = !gt;
            av = !lt;
        };
        bool ax, ay;
        const std::size_t round = std::min({ca.left(), cb.left(), room});
        pace.advance(round);
        for (std::size_t steps = round; steps > 1; --steps) {
            const std::uint64_t xn = pa[1];
            const std::uint64_t yn = pb[1];
            step(x, y, ax, ay);
            pa += ax;
            pb += ay;
            x = pick(ax, xn, x);
            y = pick(ay, yn, y);
        }
        step(x, y, ax, ay);
        pa += ax;
        pb += ay;
        out.commit(static_cast<std::size_t>(w - w0));
        ca.p = pa;
        cb.p = pb;
        ca.settle();
        cb.settle();
    }
    if constexpr (kKeepA)
        for (; !ca.at_end(); ca.next_block()) {
            pace.advance(ca.left());
            out.append_sorted(ca.p, ca.left());
        }
    if constexpr (kKeepB)
        for (; !cb.at_end(); cb.next_block()) {
            pace.advance(cb.left());
            out.append_sorted(cb.p, cb.left());
        }
    return out.finish();
}

CodeSet CodeSet::intersect_by_lookup(const CodeSet& small, const CodeSet& large, const Poll& poll) {
    Appender out;
    Pacer pace(poll);
    Cursor cl(large);
    for (Cursor cs(small); !cs.at_end() && !cl.at_end(); cs.next_block()) {
        pace.advance(cs.left() * kLookupWork);
        for (const std::uint64_t* q = cs.p; q != cs.e; ++q) {
            cl.seek(*q);
            if (cl.at_end()) break;
            if (*cl.p == *q) out.push_back(*q);
        }
    }
    return out.finish();
}

// a − large, with a much smaller than large.
CodeSet CodeSet::subtract_by_lookup(const CodeSet& a, const CodeSet& large, const Poll& poll) {
    Appender out;
    Pacer pace(poll);
    Cursor cl(large);
    for (Cursor ca(a); !ca.at_end(); ca.next_block()) {
        pace.advance(ca.left() * kLookupWork);
        const std::uint64_t* q = ca.p;
        for (; q != ca.e && !cl.at_end(); ++q) {
            cl.seek(*q);
            if (cl.at_end() || *cl.p != *q) out.push_back(*q);
        }
        out.append_sorted(q, static_cast<std::size_t>(ca.e - q));
    }
    return out.finish();
}

std::size_t CodeSet::count_common_by_lookup(const CodeSet& small, const CodeSet& large, bool stop_at_first,
                                             const Poll& poll) {
    std::size_t count = 0;
    Pacer pace(poll);
    Cursor cl(large);
    for (Cursor cs(small); !cs.at_end() && !cl.at_end(); cs.next_block()) {
        pace.advance(cs.left() * kLookupWork);
        for (const std::uint64_t* q = cs.p; q != cs.e; ++q) {
            cl.seek(*q);
            if (cl.at_end()) break;
            if (*cl.p == *q) {
                ++count;
                if (stop_at_first) return count;
            }
        }
    }
    return count;
}

// ---- set algebra with runs ------------------------------------------------
//
// A sweep over both sets in ascending order. Where neither set has a run,
// the plain codes of both are merged code by code. Where a run of either set
// covers the position, the range is cut at every run end and at every plain
// code of either set; each plain code is decided on its own (is it in a,
// in b), and each stretch between cuts is decided for its runs as a whole:
// the members of one run, or of two runs whose lattices are nested or
// disjoint (code_set.hpp). A sink receives the result: the Appender when a
// set is built, a counter when only its size is wanted.

namespace {

struct CountSink {
    std::uint64_t count = 0;
    void push_back(std::uint64_t) noexcept { ++count; }
    void append_run(std::uint64_t lo, std::uint64_t hi, unsigned k, std::uint64_t r, std::uint64_t = 0) noexcept {
        std::uint64_t first = lo;
        if (!runs::next_member(first, k, r) || first > hi) return;
        count += runs::count_members(first, hi, k, r);
    }
};

// Members of lattice (k, r) in [lo, hi] that are not on the coarser lattice
// (ck, cr) (or all of them when ck is none), pushed one by one: the one place
// where runs turn into plain codes, so the memory is checked first.
template <class Sink>
void push_members(Sink& out, const Poll& poll, std::uint64_t lo, std::uint64_t hi, unsigned k, std::uint64_t r,
                  bool skip_coarse, unsigned ck, std::uint64_t cr, std::uint64_t below = ~std::uint64_t{0}) {
    std::uint64_t x = lo;
    if (!runs::next_member(x, k, r) || x > hi) return;
    Pacer pace(poll);
    for (;;) {
        if (x >= below) return;
        if (!(skip_coarse && (x & runs::low_mask(ck)) == cr)) out.push_back(x);
        if (x == hi || !runs::member_after(x, k, r) || x > hi) return;
        pace.advance();
    }
}

void check_expansion(std::uint64_t codes) {
    require_memory(static_cast<double>(codes) * sizeof(std::uint64_t), "codes of a run written out as plain codes",
                   codes);
}

}  // namespace

template <bool kKeepA, bool kKeepB, bool kKeepBoth, class Sink>
void CodeSet::sweep(const CodeSet& a, const CodeSet& b, Sink& out, const Poll& poll) {
    constexpr std::uint64_t kTop = ~std::uint64_t{0};
    Cursor pa(a), pb(b);
    const std::vector<Run>& ra = a.runs_;
    const std::vector<Run>& rb = b.runs_;
    std::size_t ia = 0, ib = 0;
    std::uint64_t x = 0;  // every position below x is decided
    Pacer pace(poll);     // one unit per plain code or stretch decided

    // One stretch [lo, hi] without plain codes, covered by runs A and/or B.
    auto stretch = [&out, &poll](std::uint64_t lo, std::uint64_t hi, const Run* A, const Run* B) {
        if (A && B) {
            const std::uint64_t sa = A->residue(), sb = B->residue();
            if (!runs::compatible(A->k, sa, B->k, sb)) {
                if (kKeepA && kKeepB) {
                    // Two disjoint lattices: the larger stays a run, the
                    // other is written out around and inside it.
                    const std::uint64_t na = runs::count_members(lo, hi, A->k, sa);
                    const std::uint64_t nb = runs::count_members(lo, hi, B->k, sb);
                    const Run* big = na >= nb ? A : B;
                    const Run* small = na >= nb ? B : A;
                    check_expansion(na >= nb ? nb : na);
                    std::uint64_t f = lo;
                    const std::uint64_t rs = small->residue(), rbig = big->residue();
                    if (!runs::next_member(f, big->k, rbig) || f > hi) f = kTop;
                    push_members(out, poll, lo, hi, small->k, rs, false, 0, 0, f);
                    out.append_run(lo, hi, big->k, rbig);
                    if (f != kTop) push_members(out, poll, f, hi, small->k, rs, false, 0, 0);
                } else if (kKeepA) {
                    out.append_run(lo, hi, A->k, sa);
                } else if (kKeepB) {
                    out.append_run(lo, hi, B->k, sb);
                }
                return;
            }
            if (A->k == B->k) {
                if (kKeepBoth) out.append_run(lo, hi, A->k, sa);
                return;
            }
            const bool fine_is_a = A->k < B->k;
            const Run* fine = fine_is_a ? A : B;
            const Run* coarse = fine_is_a ? B : A;
            const bool keep_fine_only = fine_is_a ? kKeepA : kKeepB;
            if (kKeepBoth && keep_fine_only) {
                out.append_run(lo, hi, fine->k, fine->residue());
            } else if (kKeepBoth) {
                out.append_run(lo, hi, coarse->k, coarse->residue());
            } else if (keep_fine_only) {
                check_expansion(runs::count_members(lo, hi, fine->k, fine->residue()));
                push_members(out, poll, lo, hi, fine->k, fine->residue(), true, coarse->k, coarse->residue());
            }
            return;
        }
        if (A && kKeepA) out.append_run(lo, hi, A->k, A->residue());
        if (B && kKeepB) out.append_run(lo, hi, B->k, B->residue());
    };

    for (;;) {
        pace.advance(1);
        while (ia < ra.size() && ra[ia].last < x) ++ia;
        while (ib < rb.size() && rb[ib].last < x) ++ib;
        const Run* A = ia < ra.size() ? &ra[ia] : nullptr;
        const Run* B = ib < rb.size() ? &rb[ib] : nullptr;
        const bool in_a = A && A->first <= x;
        const bool in_b = B && B->first <= x;
        if (!in_a && !in_b) {
            // Plain codes only, up to the next run of either set.
            const bool last_gap = !A && !B;
            const std::uint64_t g = std::min(A ? A->first : kTop, B ? B->first : kTop);
            for (;;) {
                const bool ha = !pa.at_end() && (last_gap || *pa.p < g);
                const bool hb = !pb.at_end() && (last_gap || *pb.p < g);
                if (!ha && !hb) break;
                pace.advance(1);
                if (ha && (!hb || *pa.p < *pb.p)) {
                    if (kKeepA) out.push_back(*pa.p);
                    ++pa.p;
                    pa.settle();
                } else if (hb && (!ha || *pb.p < *pa.p)) {
                    if (kKeepB) out.push_back(*pb.p);
                    ++pb.p;
                    pb.settle();
                } else {
                    if (kKeepBoth) out.push_back(*pa.p);
                    ++pa.p;
                    ++pb.p;
                    pa.settle();
                    pb.settle();
                }
            }
            if (last_gap) return;
            x = g;
            continue;
        }
        const bool has_point = !pa.at_end() || !pb.at_end();
        const std::uint64_t point = std::min(pa.at_end() ? kTop : *pa.p, pb.at_end() ? kTop : *pb.p);
        if (has_point && point == x) {
            const bool pa_here = !pa.at_end() && *pa.p == x;
            const bool pb_here = !pb.at_end() && *pb.p == x;
            const bool member_a = pa_here || (in_a && A->holds(x));
            const bool member_b = pb_here || (in_b && B->holds(x));
            if ((member_a && !member_b && kKeepA) || (!member_a && member_b && kKeepB) ||
                (member_a && member_b && kKeepBoth))
                out.push_back(x);
            if (pa_here) {
                ++pa.p;
                pa.settle();
            }
            if (pb_here) {
                ++pb.p;
                pb.settle();
            }
            if (x == kTop) return;
            ++x;
            continue;
        }
        std::uint64_t end = kTop;
        if (in_a) end = std::min(end, A->last);
        else if (A) end = std::min(end, A->first - 1);
        if (in_b) end = std::min(end, B->last);
        else if (B) end = std::min(end, B->first - 1);
        if (has_point) end = std::min(end, point - 1);
        stretch(x, end, in_a ? A : nullptr, in_b ? B : nullptr);
        if (end == kTop) return;
        x = end + 1;
    }
}

template <bool kKeepA, bool kKeepB, bool kKeepBoth>
CodeSet CodeSet::hybrid(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    Appender out;
    sweep<kKeepA, kKeepB, kKeepBoth>(a, b, out, poll);
    return out.finish();
}

CodeSet set_union(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    if (!a.runs_.empty() || !b.runs_.empty()) return CodeSet::hybrid<true, true, true>(a, b, poll);
    return CodeSet::merge<true, true, true>(a, b, poll);
}

CodeSet set_intersection(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    if (!a.runs_.empty() || !b.runs_.empty()) return CodeSet::hybrid<false, false, true>(a, b, poll);
    if (lopsided(a, b)) return CodeSet::intersect_by_lookup(a, b, poll);
    if (lopsided(b, a)) return CodeSet::intersect_by_lookup(b, a, poll);
    return CodeSet::merge<false, false, true>(a, b, poll);
}

CodeSet set_difference(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    if (!a.runs_.empty() || !b.runs_.empty()) return CodeSet::hybrid<true, false, false>(a, b, poll);
    // With b much smaller, the merge copies a block by block anyway.
    if (lopsided(a, b)) return CodeSet::subtract_by_lookup(a, b, poll);
    return CodeSet::merge<true, false, false>(a, b, poll);
}

CodeSet set_symmetric_difference(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    if (!a.runs_.empty() || !b.runs_.empty()) return CodeSet::hybrid<true, true, false>(a, b, poll);
    return CodeSet::merge<true, true, false>(a, b, poll);
}

// Codes common to two plain sets of similar sizes, by a branch-free merge
// that skips blocks lying wholly before the other side; with kStopAtFirst,
// 1 at the first common code.
template <bool kStopAtFirst>
std::size_t CodeSet::count_common_by_merge(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    std::size_t count = 0;
    Pacer pace(poll);
    CodeSet::Cursor ca(a), cb(b);
    while (!ca.at_end() && !cb.at_end()) {
        if (ca.e[-1] < *cb.p) {
            pace.advance(ca.left());
            ca.next_block();
            continue;
        }
        if (cb.e[-1] < *ca.p) {
            pace.advance(cb.left());
            cb.next_block();
            continue;
        }
        const std::uint64_t* pa = ca.p;
        const std::uint64_t* pb = cb.p;
        std::uint64_t x = *pa;
        std::uint64_t y = *pb;
        const std::size_t round = std::min(ca.left(), cb.left());
        pace.advance(round);
        for (std::size_t steps = round; steps > 1; --steps) {
            const std::uint64_t xn = pa[1];
            const std::uint64_t yn = pb[1];
            if constexpr (kStopAtFirst)
                if (x == y) return 1;
            const bool ax = x <= y;
            const bool ay = y <= x;
            count += (ax & ay);
            pa += ax;
            pb += ay;
            x = pick(ax, xn, x);
            y = pick(ay, yn, y);
        }
        count += (x == y);
        if constexpr (kStopAtFirst)
            if (count != 0) return 1;
        pa += (x <= y);
        pb += (y <= x);
        ca.p = pa;
        cb.p = pb;
        ca.settle();
        cb.settle();
    }
    return count;
}

std::size_t intersection_size(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    if (!a.runs_.empty() || !b.runs_.empty()) {
        CountSink count;
        CodeSet::sweep<false, false, true>(a, b, count, poll);
        return count.count;
    }
    if (lopsided(a, b)) return CodeSet::count_common_by_lookup(a, b, false, poll);
    if (lopsided(b, a)) return CodeSet::count_common_by_lookup(b, a, false, poll);
    return CodeSet::count_common_by_merge<false>(a, b, poll);
}
std::size_t union_size(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    return a.size() + b.size() - intersection_size(a, b, poll);
}

bool is_subset(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    if (a.size() > b.size()) return false;
    if (a.empty()) return true;
    if (!a.runs_.empty() || !b.runs_.empty()) return intersection_size(a, b, poll) == a.size();
    Pacer pace(poll);
    CodeSet::Cursor ca(a), cb(b);
    if (lopsided(a, b)) {
        for (; !ca.at_end(); ca.next_block()) {
            pace.advance(ca.left() * kLookupWork);
            for (const std::uint64_t* q = ca.p; q != ca.e; ++q) {
                if (cb.at_end()) return false;
                cb.seek(*q);
                if (cb.at_end() || *cb.p != *q) return false;
            }
        }
        return true;
    }
    while (!ca.at_end()) {
        if (cb.at_end()) return false;
        if (cb.e[-1] < *ca.p) {
            pace.advance(cb.left());
            cb.next_block();
            continue;
        }
        const std::uint64_t* pa = ca.p;
        const std::uint64_t* pb = cb.p;
        // b's head moves on at every step; a's only on a match.
        std::uint64_t x = *pa;
        const std::size_t round = std::min(ca.left(), cb.left());
        pace.advance(round);
        for (std::size_t steps = round; steps > 1; --steps) {
            const std::uint64_t xn = pa[1];
            const std::uint64_t y = *pb++;
            if (x < y) return false;  // x is not in b
            const bool ax = x == y;
            pa += ax;
            x = pick(ax, xn, x);
        }
        if (x < *pb) return false;
        pa += (x == *pb);
        ++pb;
        ca.p = pa;
        cb.p = pb;
        ca.settle();
        cb.settle();
    }
    return true;
}

bool intersects(const CodeSet& a, const CodeSet& b, const Poll& poll) {
    if (!a.runs_.empty() || !b.runs_.empty()) return intersection_size(a, b, poll) != 0;
    if (lopsided(a, b)) return CodeSet::count_common_by_lookup(a, b, true, poll) != 0;
    if (lopsided(b, a)) return CodeSet::count_common_by_lookup(b, a, true, poll) != 0;
    return CodeSet::count_common_by_merge<true>(a, b, poll) != 0;
}

}  // namespace quadrel

namespace quadrel {

std::uint64_t CodeSet::count_in_range(std::uint64_t lo, std::uint64_t hi) const noexcept {
    std::uint64_t n = 0;
    if (!nodes_.empty()) {
        Cursor c(*this);
        c.seek(lo);
        while (!c.at_end() && *c.p <= hi) {
            const std::size_t k = count_not_above(c.p, c.left(), hi);
            n += k;
            c.p += k;
            c.settle();
            if (k == 0) break;
        }
    }
    auto it = std::partition_point(runs_.begin(), runs_.end(), [lo](const Run& r) { return r.last < lo; });
    for (; it != runs_.end() && it->first <= hi; ++it) {
        if (it->first >= lo && it->last <= hi) {
            n += it->count;
            continue;
        }
        std::uint64_t f = std::max(lo, it->first);
        const std::uint64_t l = std::min(hi, it->last);
        if (runs::next_member(f, it->k, it->residue()) && f <= l) n += runs::count_members(f, l, it->k, it->residue());
    }
    return n;
}

namespace {

// Pairs closer than 5 among the members of one run. Strides of 16 and more
// keep members at least 16 apart. At strides 1 and 4 the members between
// two holes are consecutive (at distance 1, resp. 4), and the holes are
// aligned blocks of at least 2^26 codes, so the run is walked stretch by
// stretch (hole to hole), each counted by its length.
// A run can span up to 2^38 such stretches: each is one unit of work for
// the pacer.
std::uint64_t close_pairs_in_run(const CodeSet::Run& run, Pacer& pace) {
    if (run.k >= 2) return 0;
    const std::uint64_t r = run.residue();
    std::uint64_t pairs = 0;
    std::uint64_t s = run.first;
    for (;;) {
        pace.advance(1);
        // The first hole above s: for each field, the smallest code above s
        // with all its bits set.
        std::uint64_t hole = ~std::uint64_t{0};
        bool any = false;
        for (int f = 0; f < 4; ++f) {
            const std::uint64_t m = runs::kFieldMask[f];
            if (s == ~std::uint64_t{0}) break;
            const std::uint64_t t = s + 1;
            std::uint64_t y;
            if ((t & m) == m) {
                y = t;
            } else {
                const unsigned j = 63 - static_cast<unsigned>(std::countl_zero(m & ~t));
                const std::uint64_t above = j == 63 ? 0 : (t >> (j + 1)) << (j + 1);
                y = above | (std::uint64_t{1} << j) | (m & ((std::uint64_t{1} << j) - 1));
                if (y < t) continue;  // wrapped: no such code
            }
            if (!any || y < hole) hole = y;
            any = true;
        }
        const std::uint64_t e = (any && hole - 1 < run.last) ? hole - 1 : run.last;
        const std::uint64_t len = e - s + 1;  // codes from s to e, all free of holes
        if (run.k == 0) {
            for (std::uint64_t d = 1; d <= 4; ++d) pairs += len > d ? len - d : 0;
        } else {
            pairs += (e - s) / 4;  // members s, s+4, ... <= e, minus one
        }
        if (e == run.last) return pairs;
        std::uint64_t next = e;
        if (!runs::member_after(next, run.k, r) || next > run.last) return pairs;
        s = next;
    }
}

}  // namespace

double compactness_of(const CodeSet& s, const Poll& poll) {
    const std::uint64_t n = s.size();
    if (n < 2) return 1.0;
    std::uint64_t close = 0;
    Pacer pace(poll);
    if (s.runs_.empty()) {
        std::uint64_t recent[4] = {};
        std::uint64_t seen = 0;
        for (const auto& nd : s.nodes_) {
            for (std::uint32_t j = 0; j < nd->n; ++j) {
                const CodeSet::Block& b = *nd->blk[j];
                pace.advance(b.n);
                for (std::uint32_t q = 0; q < b.n; ++q) {
                    const std::uint64_t v = b.keys[q];
                    const std::uint64_t back = seen < 4 ? seen : 4;
                    for (std::uint64_t k = 1; k <= back; ++k) {
                        if (v - recent[(seen - k) % 4] >= 5) break;
                        ++close;
                    }
                    recent[seen % 4] = v;
                    ++seen;
                }
            }
        }
    } else {
        // Pairs inside one run, between neighbouring runs (runs hold at
        // least kMinRun members, so only neighbours can come that close),
        // and with a plain code: counted from the plain code, upwards with
        // any code, downwards with run members only.
        const auto& rs = s.runs_;
        for (std::size_t i = 0; i < rs.size(); ++i) {
            close += close_pairs_in_run(rs[i], pace);
            if (i + 1 == rs.size() || rs[i + 1].first - rs[i].last > 4) continue;
            const CodeSet::Run& a = rs[i];
            const CodeSet::Run& b = rs[i + 1];
            for (std::uint64_t u = b.first > 4 ? b.first - 4 : 0; u <= a.last; ++u) {
                if (!a.holds(u)) continue;
                for (std::uint64_t v = b.first; v <= b.last && v - u <= 4; ++v)
                    if (b.holds(v)) ++close;
            }
        }
        for (const auto& nd : s.nodes_) {
            for (std::uint32_t j = 0; j < nd->n; ++j) {
                const CodeSet::Block& b = *nd->blk[j];
                pace.advance(b.n * kLookupWork);  // eight lookups per code
                for (std::uint32_t q = 0; q < b.n; ++q) {
                    const std::uint64_t c = b.keys[q];
                    for (std::uint64_t d = 1; d <= 4; ++d) {
                        if (c <= ~std::uint64_t{0} - d && s.contains(c + d)) ++close;
                        if (c >= d && s.run_holds(c - d)) ++close;
                    }
                }
            }
        }
    }
    const std::uint64_t pairs = n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2);
    return static_cast<double>(close) / static_cast<double>(pairs);
}

}  // namespace quadrel
