// The Appender of code_set.hpp: a set built from ascending pieces.
//
// What waits before it becomes a container, in ascending order:
//   - the sparse container being filled (sparse_), whose codes are decided;
//   - explicit codes (codes_): a stretch of at least kMinChunk codes that
//     one chunk holds becomes a chunk container, the others fill sparse
//     containers. A code is packed once that no longer depends on what
//     comes after it: the kMinChunk codes from it on are all here and
//     tell whether it starts a stretch, a stretch is packed once a code
//     beyond its chunk has come, and no piece still to come can gather it
//     into its chunk (a chunk holding it and every code after it). So the
//     containers do not depend on how the codes were handed over, in one
//     slice or many, and codes that plainly share no chunk (random codes)
//     go to sparse containers as they come, all but the last few;
//   - or the chunk being gathered (bits_): the pieces that share one chunk
//     (stretches, codes, a chunk's bits given whole), set as bits, which
//     become one chunk container of the cheapest kind when a piece beyond
//     the chunk arrives;
//   - and last, the open full stretch (open_), which a touching stretch
//     extends. A piece that arrives in its last chunk, or a hole code of
//     its lattice inside its range, moves the stretch's members in that
//     chunk into the chunk's bits (what is below is emitted, what is beyond
//     stays open); a code off its lattice inside its range splits it.
// Emitted containers join the last one where that loses nothing: touching
// full stretches of one lattice, sparse containers with room, pieces of one
// chunk. A producer of codes plainly apart (the set algebra's merge) may
// write them straight into the room of the sparse container being filled
// (sorted_room, commit_sorted), which packs them as append_sorted would.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/code_set.hpp"
#include "core/containers/chunk_kernels.hpp"
#include "core/containers/chunk_product.hpp"
#include "core/containers/kinds.hpp"

namespace quadrel {

using containers::Chunk;
using containers::Kind;
using containers::Owned;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

namespace {

// Fewer codes of one chunk than this stay sparse: a chunk container costs
// a 48-byte header, a sparse code 8 bytes against 2.
constexpr std::size_t kMinChunk = 16;
// Explicit codes that may arrive before those waiting are packed.
constexpr std::size_t kBatch = std::size_t{1} << 16;

// Whether no kMinChunk consecutive codes of the ascending p[0, n) lie in
// one chunk, from every (kMinChunk - 1)-th step between neighbours alone.
// Codes of one chunk of lattice k differ by multiples of 4^k below
// 2^(2k+16), so each step d between two of them is below 2^16 times its
// lowest bit: d >> 16 is below d & -d. The kMinChunk - 1 steps inside any
// kMinChunk consecutive codes include one of those tested, so when no
// tested step passes, no such codes share a chunk. Random codes fail at
// once (their steps have a few low zero bits and dozens of high ones), so
// this costs an operation or two per kMinChunk codes.
bool plainly_apart(const u64* p, std::size_t n) noexcept {
    bool near = false;
    for (std::size_t j = 0; j + 1 < n; j += kMinChunk - 1) {
        const u64 d = p[j + 1] - p[j];
        near |= (d >> 16) < (d & (0 - d));
    }
    return !near;
}

// Whether y is the member of lattice (k, r) right after x.
bool touches(u64 x, u64 y, unsigned k, u64 r) noexcept {
    return lattice::member_after(x, k, r) && x == y;
}

// The chunk of c's own lattice that holds its last (first) member; false
// for a sparse container.
bool end_chunk(const CodeSet::Container& c, Chunk& out) noexcept {
    if (c.kind == Kind::sparse) return false;
    out = c.is_chunk_kind() ? c.chunk() : Chunk::of(c.hi, c.k);
    return true;
}

bool start_chunk(const CodeSet::Container& c, Chunk& out) noexcept {
    if (c.kind == Kind::sparse) return false;
    out = c.is_chunk_kind() ? c.chunk() : Chunk::of(c.lo, c.k);
    return true;
}

// The members of chunk containers (or full containers' parts) x and y of
// chunk ch together, in the container from_bits chooses for them: the kind
// that building them at once gives, whichever pieces they came in.
Owned chunk_union(const Chunk& ch, const CodeSet::Container& x, const CodeSet::Container& y) {
    const auto bits = std::make_unique<containers::ChunkBits>();
    u64 count = containers::add_members(x, ch, x.lo, x.hi, *bits);
    count += containers::add_members(y, ch, y.lo, y.hi, *bits);
    return containers::from_bits(ch, bits->words, count);
}

// Whether the first kMinChunk members of a chunk's bits lie on a coarser
// lattice than the chunk's own (their positions all agree mod 4): codes
// that the packing of explicit codes would give a chunk of that lattice.
bool starts_coarser(const u64* words) noexcept {
    u32 first = 0, seen = 0;
    u32 diffs = 0;
    for (u32 w = 0; w < containers::kWords && seen < kMinChunk; ++w) {
        for (u64 b = words[w]; b != 0 && seen < kMinChunk; b &= b - 1) {
            const u32 p = (w << 6) | static_cast<u32>(std::countr_zero(b));
            if (seen++ == 0) first = p;
            diffs |= p - first;
        }
    }
    return seen == kMinChunk && (diffs & 3u) == 0;
}

}  // namespace

CodeSet::Appender::Appender() = default;
CodeSet::Appender::~Appender() = default;

std::uint64_t CodeSet::Appender::size() const noexcept {
    return out_.size_ + (sparse_ ? sparse_->n : 0) + codes_.size() + (chunk_open_ ? chunk_count_ : 0) +
           (open_ ? open_->count : 0);
}

// ---- emitting --------------------------------------------------------------------

// Emits a container above everything emitted. Touching full stretches of
// one lattice join; and a chunk's members go into one container: when the
// last container ends in the chunk where c starts, the parts of both in that
// chunk are merged (a full stretch reaching into it from below, or on past
// it, keeps the rest), so that the set algebra finds one container per
// chunk on each side.
void CodeSet::Appender::emit(Owned c) {
    if (!c) return;
    close_sparse();
    Container* last = out_.last_container();
    if (last != nullptr) {
        assert(last->hi < c->lo);
        if (last->kind == Kind::full && c->kind == Kind::full && last->k == c->k && last->key == c->key &&
            touches(last->hi, c->lo, c->k, c->key)) {
            last->hi = c->hi;
            last->count += c->count;
            out_.size_ += c->count;
            return;
        }
        Chunk a, b;
        if (end_chunk(*last, a) && start_chunk(*c, b) && a == b) {
            const u64 from = a.first_code(), to = a.last_code();
            std::vector<Owned> pieces;
            if (last->lo < from) pieces.push_back(containers::restrict(*last, last->lo, from - 1));
            Owned mine = last->lo < from ? containers::restrict(*last, from, to) : nullptr;
            Owned theirs = c->hi > to ? containers::restrict(*c, c->lo, to) : nullptr;
            Owned rest = c->hi > to ? containers::restrict(*c, to + 1, c->hi) : nullptr;
            Owned both = chunk_union(a, mine ? *mine : *last, theirs ? *theirs : *c);
            if (!pieces.empty() && both->kind == Kind::full && pieces[0]->kind == Kind::full &&
                touches(pieces[0]->hi, both->lo, both->k, both->key)) {
                // The chunk is whole now: one stretch with the part below.
                pieces[0]->hi = both->hi;
                pieces[0]->count += both->count;
            } else {
                pieces.push_back(std::move(both));
            }
            const u64 added = c->count - (rest ? rest->count : 0);
            out_.replace_container({out_.nodes_.size() - 1, out_.nodes_.back()->n - 1u}, pieces);
            out_.size_ += added;
            emit(std::move(rest));
            return;
        }
    }
    out_.size_ += c->count;
    out_.append_container(std::move(c));
}

// Sparse codes, decided: they fill the sparse container being filled (a
// new one of kSparseCap codes when there is none), which joins the set when
// full. Unless `more` (another kind of piece follows), the last one joins
// too, trimmed to its codes; a container that these codes fill alone is
// made to their size at once.
void CodeSet::Appender::emit_sparse(const u64* p, std::size_t n, bool more) {
    if (n != 0 && !sparse_) {
        // Codes of the chunk where the last container ends join it, as the
        // stretch that made it would have taken them had they come with it.
        Chunk ch;
        const Container* last = out_.last_container();
        if (last != nullptr && end_chunk(*last, ch) && ch.holds(p[0])) {
            std::size_t m = 1;
            while (m < n && ch.holds(p[m])) ++m;
            std::vector<std::uint16_t> pos(m);
            for (std::size_t i = 0; i < m; ++i) pos[i] = static_cast<std::uint16_t>(ch.position(p[i]));
            emit(containers::from_positions(ch, pos.data(), static_cast<u32>(m)));
            p += m;
            n -= m;
        }
    }
    while (n != 0) {
        if (!sparse_) {
            if (!more && n <= containers::kSparseCap) {
                out_.append_container(containers::sparse::make(p, static_cast<u32>(n)));
                out_.size_ += n;
                return;
            }
            sparse_ = containers::make(Kind::sparse, containers::kSparseCap);
            sparse_->lo = p[0];
        }
        Container& c = *sparse_;
        const std::size_t take = std::min<std::size_t>(n, c.cap - c.n);
        std::memcpy(c.codes() + c.n, p, take * sizeof(u64));
        c.n += static_cast<u32>(take);
        c.count = c.n;
        c.hi = p[take - 1];
        p += take;
        n -= take;
        if (c.n == c.cap) {
            const u32 full = c.n;
            out_.append_container(std::move(sparse_));
            out_.size_ += full;
        }
    }
    if (!more) close_sparse();
}

// The sparse container being filled joins the set, trimmed to its codes.
void CodeSet::Appender::close_sparse() {
    if (!sparse_) return;
    Owned c = sparse_->n == sparse_->cap ? std::move(sparse_) : containers::sparse::make(sparse_->codes(), sparse_->n);
    sparse_.reset();
    const u32 n = c->n;
    out_.append_container(std::move(c));
    out_.size_ += n;
}

// Packs the waiting codes: stretches that one chunk holds densely become
// chunk containers, the rest sparse ones. A stretch is looked for from each
// code: the coarsest lattice the next kMinChunk codes share, then every
// code the chunk of that lattice holds. Random codes fail the first, cheap
// test (the span of the next kMinChunk codes is no small multiple of a
// power of four), so the scan costs a few operations a code. Unless `last`
// (a piece of another kind follows, or the end), only what is decided is
// packed: up to the first code whose kMinChunk codes are not all here, or
// the start of a stretch that reaches the last code; the rest waits. (No
// chunk then holds the codes from the last one packed on: kMinChunk of
// them, or a stretch's chunk and the code beyond it, are in no one chunk.)
void CodeSet::Appender::flush_codes(bool last) {
    if (!codes_.empty() && !sparse_) {
        // Waiting codes in the chunk where the last container ends join it.
        Chunk ch;
        const Container* prev = out_.last_container();
        if (prev != nullptr && end_chunk(*prev, ch) && ch.holds(codes_[0])) {
            std::size_t m = 1;
            while (m < codes_.size() && ch.holds(codes_[m])) ++m;
            emit_sparse(codes_.data(), m, true);
            codes_.erase(codes_.begin(), codes_.begin() + static_cast<std::ptrdiff_t>(m));
        }
    }
    const u64* p = codes_.data();
    const std::size_t n = codes_.size();
    std::size_t sparse_from = 0, i = 0;
    std::vector<std::uint16_t> pos;
    while (i + kMinChunk <= n) {
        const u64 span = p[i + kMinChunk - 1] - p[i];
        const unsigned k = std::min(31u, static_cast<unsigned>(std::countr_zero(span)) / 2);
        if (static_cast<unsigned>(std::bit_width(span)) > 2 * k + containers::kChunkBits) {
            ++i;
            continue;
        }
        u64 diffs = 0;
        for (std::size_t j = 1; j < kMinChunk; ++j) diffs |= p[i + j] - p[i];
        const unsigned kk = std::min(k, static_cast<unsigned>(std::countr_zero(diffs)) / 2);
        const Chunk ch = Chunk::of(p[i], kk);
        if (!ch.holds(p[i + kMinChunk - 1])) {
            ++i;
            continue;
        }
        std::size_t j = i + kMinChunk;
        while (j < n && ch.holds(p[j])) ++j;
        if (j == n && !last) break;  // the stretch may go on
        emit_sparse(p + sparse_from, i - sparse_from, false);
        pos.resize(j - i);
        for (std::size_t q = i; q < j; ++q) pos[q - i] = static_cast<std::uint16_t>(ch.position(p[q]));
        emit(containers::from_positions(ch, pos.data(), static_cast<u32>(pos.size())));
        i = sparse_from = j;
    }
    const std::size_t decided = last ? n : i;
    emit_sparse(p + sparse_from, decided - sparse_from, !last);
    codes_.erase(codes_.begin(), codes_.begin() + static_cast<std::ptrdiff_t>(decided));
    kept_ = codes_.size();
}

// Codes above everything appended, while no chunk or stretch is open. When
// few codes wait and none of these can share a chunk with kMinChunk - 1
// others, all but the last kMinChunk - 1 of them are decided and go to
// sparse containers at once; otherwise they wait with the others, packed
// once kBatch more have come.
void CodeSet::Appender::add_codes(const u64* p, std::size_t n) {
    const std::size_t c = codes_.size(), keep = kMinChunk - 1;
    if (c <= keep && c + n > keep && plainly_apart(p, n)) {
        // The codes waiting and the first of these, for the stretches that
        // begin among those waiting.
        u64 seam[2 * kMinChunk];
        const std::size_t m = std::min(n, keep);
        std::copy(codes_.begin(), codes_.end(), seam);
        std::copy(p, p + m, seam + c);
        if (plainly_apart(seam, c + m)) {
            const std::size_t decided = c + n - keep;
            if (decided <= c) {
                emit_sparse(codes_.data(), decided, true);
                codes_.erase(codes_.begin(), codes_.begin() + static_cast<std::ptrdiff_t>(decided));
                codes_.insert(codes_.end(), p, p + n);
            } else {
                emit_sparse(codes_.data(), c, true);
                emit_sparse(p, decided - c, true);
                codes_.assign(p + (decided - c), p + n);
            }
            kept_ = codes_.size();
            return;
        }
    }
    codes_.insert(codes_.end(), p, p + n);
    if (codes_.size() >= kept_ + kBatch) flush_codes(false);
}

// The room of sorted_room(): the waiting codes (kMinChunk - 1 of them,
// what add_codes leaves of codes plainly apart) are copied in front of the
// new codes on commit, which then lie in order in the sparse container;
// the last kMinChunk - 1 go back to wait. A room smaller than this is not
// given: the codes that fill the container go through append_sorted.
namespace {
constexpr std::size_t kMinRoom = 32;
}  // namespace

u64* CodeSet::Appender::sorted_room(std::size_t& room) {
    const std::size_t keep = kMinChunk - 1;
    room = std::size_t{1} << 10;
    if (open_ || chunk_open_ || codes_.size() != keep) return nullptr;
    if (!sparse_) {
        // Codes that may join the last container go through append_sorted.
        Chunk ch;
        const Container* last = out_.last_container();
        if (last != nullptr && end_chunk(*last, ch) && ch.holds(codes_[0])) return nullptr;
        sparse_ = containers::make(Kind::sparse, containers::kSparseCap);  // empty until a commit
    }
    Container& c = *sparse_;
    if (c.cap - c.n < keep + kMinRoom) {
        room = c.cap - c.n;  // append_sorted of these fills it
        return nullptr;
    }
    room = c.cap - c.n - keep;
    return c.codes() + c.n + keep;
}

void CodeSet::Appender::commit_sorted(std::size_t n) {
    const std::size_t keep = kMinChunk - 1;
    Container& c = *sparse_;
    u64* at = c.codes() + c.n;
    const u64* p = at + keep;
    // add_codes(p, n) with keep codes waiting: where the test it makes
    // passes, the same containers follow from the copies here.
    bool apart = n != 0 && plainly_apart(p, n);
    if (apart) {
        u64 seam[2 * kMinChunk];
        const std::size_t m = std::min(n, keep);
        std::copy(codes_.begin(), codes_.end(), seam);
        std::copy(p, p + m, seam + keep);
        apart = plainly_apart(seam, keep + m);
    }
    if (!apart) {
        // (The codes lie in the room, which packing them may fill.)
        const std::vector<u64> copy(p, p + n);
        if (c.n == 0) sparse_.reset();
        if (n != 0) add_codes(copy.data(), n);
        return;
    }
    std::memcpy(at, codes_.data(), keep * sizeof(u64));
    if (c.n == 0) c.lo = at[0];
    codes_.assign(at + n, at + n + keep);
    kept_ = keep;
    c.n += static_cast<u32>(n);
    c.count = c.n;
    c.hi = at[n - 1];
}

// The chunk gathered becomes its container; or, where explicit codes
// would not make it one (fewer than kMinChunk members, or a first stretch
// on a coarser lattice), its members go back among the waiting codes,
// which then decide as they would have had they come one by one.
void CodeSet::Appender::flush_chunk() {
    if (!chunk_open_) return;
    chunk_open_ = false;
    const u32 w0 = chunk_first_ >> 6, w1 = chunk_last_ >> 6;
    if (chunk_count_ < kMinChunk || starts_coarser(bits_->words)) {
        for (u32 w = w0; w <= w1; ++w)
            for (u64 b = bits_->words[w]; b != 0; b &= b - 1)
                codes_.push_back(chunk_.code((w << 6) | static_cast<u32>(std::countr_zero(b))));
        for (u32 w = w0; w <= w1; ++w) bits_->words[w] = 0;
        chunk_count_ = 0;
        flush_codes(false);
        return;
    }
    Owned c = containers::from_bits(chunk_, bits_->words, chunk_count_);
    for (u32 w = w0; w <= w1; ++w) bits_->words[w] = 0;
    chunk_count_ = 0;
    emit(std::move(c));
}

// The members of stretch f in its first chunk, when fewer than kMinChunk,
// are pushed as codes (explicit codes make a container of a chunk that
// holds kMinChunk of them); the rest of f, if any, is returned.
Owned CodeSet::Appender::take_head(Owned f) {
    const Chunk ch = Chunk::of(f->lo, f->k);
    if (containers::count_in(*f, f->lo, ch.last_code()) >= kMinChunk) return f;
    Owned rest = f->hi > ch.last_code() ? containers::restrict(*f, ch.last_code() + 1, f->hi) : nullptr;
    containers::visit(*f, [&](u64 x) {
        if (x > ch.last_code()) return false;
        push_back(x);
        return true;
    });
    return rest;
}

// Emits stretch f (everything pending below it emitted); its members in its
// last chunk, when fewer than kMinChunk, wait as codes instead, so that
// they pack with the codes that follow.
void CodeSet::Appender::emit_stretch(Owned f) {
    if (!f) return;
    const Chunk ch = Chunk::of(f->hi, f->k);
    const u64 from = ch.first_code();
    if (containers::count_in(*f, from, f->hi) >= kMinChunk) {
        emit(std::move(f));
        return;
    }
    if (f->lo < from) emit(containers::restrict(*f, f->lo, from - 1));
    const Owned tail = f->lo < from ? containers::restrict(*f, from, f->hi) : std::move(f);
    containers::visit(*tail, [&](u64 x) {
        codes_.push_back(x);
        return true;
    });
}

// Emits everything pending but the codes that may still pack with what follows.
void CodeSet::Appender::close_open() {
    flush_chunk();
    flush_codes();
    emit_stretch(std::move(open_));
}

// Emits everything pending, before a container that follows it directly.
void CodeSet::Appender::close_all() {
    close_open();
    flush_codes();
}

// Starts gathering chunk ch (the chunk gathered so far is emitted): the
// waiting codes it holds, a suffix of them, join it; the others are packed.
void CodeSet::Appender::open_chunk(const Chunk& ch) {
    flush_chunk();
    std::size_t from = codes_.size();
    while (from > 0 && ch.holds(codes_[from - 1])) --from;
    if (!bits_) bits_ = std::make_unique<containers::ChunkBits>();
    chunk_ = ch;
    chunk_open_ = true;
    chunk_count_ = 0;
    chunk_first_ = ch.limit() - 1;
    chunk_last_ = 0;
    for (std::size_t q = from; q < codes_.size(); ++q) gather_into_chunk(codes_[q]);
    codes_.resize(from);
    flush_codes();
}

// Whether pieces given already share chunk ch (it is being gathered, or
// waiting codes lie in it); it is then the chunk gathered.
bool CodeSet::Appender::gather_in(const Chunk& ch) {
    if (chunk_open_ && chunk_ == ch) return true;
    if (codes_.empty() || !ch.holds(codes_.back())) return false;
    open_chunk(ch);
    return true;
}

// Whether explicit codes would put the first member of a piece of chunk
// ch, `first`, in one stretch with what is pending before it in another
// chunk: the chunk gathered holds it, the open stretch's last chunk does,
// or a chunk of some lattice holds it and the last waiting code (a stretch
// of explicit codes lies in one chunk, and every chunk holding two codes
// holds those between them on its lattice); or the last container
// emitted ends in a chunk that holds it. The piece then goes as its codes.
bool CodeSet::Appender::entangled(u64 first, const Chunk& ch) const noexcept {
    if (chunk_open_) return !(chunk_ == ch) && chunk_.holds(first);
    if (open_) return Chunk::of(open_->hi, open_->k).holds(first);
    if (!codes_.empty()) {
        const u64 w = codes_.back();
        if (ch.holds(w)) return false;  // gathered with the piece
        const unsigned j = std::min(31u, static_cast<unsigned>(std::countr_zero(first - w)) / 2);
        return Chunk::of(w, j).holds(first);
    }
    if (sparse_) return false;
    Chunk end;
    const Container* last = const_cast<CodeSet&>(out_).last_container();
    return last != nullptr && end_chunk(*last, end) && !(end == ch) && end.holds(first);
}

// The same question, leaving everything as it is.
bool CodeSet::Appender::shared(const Chunk& ch) const noexcept {
    return (chunk_open_ && chunk_ == ch) || (!codes_.empty() && ch.holds(codes_.back()));
}

// Sets the bit of a code of the open chunk.
bool CodeSet::Appender::gather_into_chunk(u64 code) {
    if (!chunk_open_ || !chunk_.holds(code)) return false;
    const u32 p = chunk_.position(code);
    if (containers::bitmap::test(bits_->words, p)) return true;
    containers::bitmap::set(bits_->words, p);
    ++chunk_count_;
    chunk_first_ = std::min(chunk_first_, p);
    chunk_last_ = std::max(chunk_last_, p);
    return true;
}

// Adds the members of full container f in [from, to] (all in the open chunk).
void CodeSet::Appender::gather_members(const Container& f, u64 from, u64 to) {
    chunk_count_ += containers::add_members(f, chunk_, from, to, *bits_);
    chunk_first_ = std::min(chunk_first_, chunk_.position(from));
    chunk_last_ = std::max(chunk_last_, chunk_.position(to));
}

// Whether chunk ch is of the open stretch's lattice and holds its last member.
bool CodeSet::Appender::ends_open(const Chunk& ch) const noexcept {
    return open_ && ch.residue() == open_->key && Chunk::of(open_->hi, open_->k) == ch;
}

// The open stretch's members in chunk ch (a chunk of its lattice that its
// range meets) join the chunk gathered, which becomes ch: those below the
// chunk are emitted, those beyond it stay open. So a chunk that gets more
// than a stretch's members ends as one container, chosen from all of them.
void CodeSet::Appender::gather_open(const Chunk& ch) {
    const u64 from = std::max(open_->lo, ch.first_code()), to = std::min(open_->hi, ch.last_code());
    Owned below = open_->lo < from ? containers::restrict(*open_, open_->lo, from - 1) : nullptr;
    Owned beyond = open_->hi > to ? containers::restrict(*open_, to + 1, open_->hi) : nullptr;
    const Owned mine = std::move(open_);
    if (below) {
        flush_chunk();
        flush_codes();
        emit(std::move(below));
    }
    open_chunk(ch);
    gather_members(*mine, from, to);
    open_ = std::move(beyond);
}

// ---- the pieces ------------------------------------------------------------------

void CodeSet::Appender::push_back(u64 code) {
    if (open_) {
        if (code < open_->lo) {
            // Below the open stretch, above everything else: it waits (in
            // the chunk gathered below the stretch, when that holds it).
            if (chunk_open_) {
                if (gather_into_chunk(code)) return;
                flush_chunk();
            }
            if (!codes_.empty() && code < codes_.back())
                codes_.insert(std::lower_bound(codes_.begin(), codes_.end(), code), code);
            else
                codes_.push_back(code);
            return;
        }
        if (code <= open_->hi) {
            // Inside the open stretch (never one of its members): a hole of
            // its lattice gathers with the stretch's members of its chunk;
            // a code off the lattice splits the stretch.
            assert(code > open_->lo && !containers::full::contains(*open_, code));
            if ((code & lattice::low_mask(open_->k)) != open_->key) {
                Owned left = containers::restrict(*open_, open_->lo, code - 1);
                Owned right = containers::restrict(*open_, code + 1, open_->hi);
                open_.reset();
                flush_chunk();
                flush_codes();
                emit_stretch(std::move(left));
                codes_.push_back(code);
                if (right) right = take_head(std::move(right));
                open_ = std::move(right);
                return;
            }
        }
        // Inside (a hole) or in the stretch's last chunk: gathered with the
        // stretch's members of its chunk.
        const Chunk ch = Chunk::of(std::min(code, open_->hi), open_->k);
        if (ch.holds(code)) {
            gather_open(ch);
            gather_into_chunk(code);
            return;
        }
        close_open();
    }
    if (chunk_open_) {
        if (gather_into_chunk(code)) return;
        flush_chunk();
    }
    if (!codes_.empty() && code < codes_.back()) {
        // A code inside the range of a short run just appended (a hole
        // code after its block): the short run's members wait as codes,
        // and it goes among them.
        codes_.insert(std::lower_bound(codes_.begin(), codes_.end(), code), code);
        return;
    }
    codes_.push_back(code);
    if (codes_.size() >= kept_ + kBatch) flush_codes(false);
}

void CodeSet::Appender::append_sorted(const u64* p, std::size_t n) {
    if (n == 0) return;
    if (open_ || chunk_open_) {
        for (std::size_t i = 0; i < n; ++i) push_back(p[i]);
        return;
    }
    assert(codes_.empty() || codes_.back() < p[0]);
    add_codes(p, n);
}

// A stretch stays open (a stretch that touches it extends it) until a piece
// of another chunk arrives; the pieces of a chunk it shares with others
// gather as that chunk's bits.
void CodeSet::Appender::append_run(u64 lo, u64 hi, unsigned k, u64 r, u64 count) {
    Owned f = containers::full::make(lo, hi, k, r, count);
    if (!f) return;
    if (open_ && open_->k == k && open_->key == r && touches(open_->hi, f->lo, k, r)) {
        open_->hi = f->hi;
        open_->count += f->count;
        return;
    }
    if (f->count < kMinChunk) {
        // A handful of codes: as codes, so that they pack with their neighbours.
        containers::visit(*f, [&](u64 x) {
            push_back(x);
            return true;
        });
        return;
    }
    const Chunk ch = Chunk::of(f->lo, k);
    if (!ends_open(ch) && entangled(f->lo, ch)) {
        // Its members in its first chunk go as codes, the rest as a stretch.
        Owned rest = f->hi > ch.last_code() ? containers::restrict(*f, ch.last_code() + 1, f->hi) : nullptr;
        containers::visit(*f, [&](u64 x) {
            if (x > ch.last_code()) return false;
            push_back(x);
            return true;
        });
        if (rest) append_run(rest->lo, rest->hi, k, r, rest->count);
        return;
    }
    if (open_) {
        if (ends_open(ch)) gather_open(ch);
        else close_open();
    }
    if (gather_in(ch)) {
        // Its first chunk has other pieces: its members there join them.
        const u64 to = std::min(f->hi, ch.last_code());
        gather_members(*f, f->lo, to);
        if (f->hi == to) return;
        f = containers::restrict(*f, to + 1, f->hi);
    }
    if (!open_) f = take_head(std::move(f));
    if (!f) return;
    flush_chunk();
    flush_codes();
    open_ = std::move(f);
}

// A chunk's members: a handful go as codes, to pack with their neighbours
// as pushed codes would; more become the chunk's container at once, unless
// other pieces share the chunk, which they then join.
void CodeSet::Appender::append_chunk(const Chunk& ch, const containers::ChunkBits& bits, u64 count) {
    if (count == 0) return;
    const auto as_codes = [&] {
        for (u32 w = 0; w < containers::kWords; ++w)
            for (u64 b = bits.words[w]; b != 0; b &= b - 1)
                push_back(ch.code((w << 6) | static_cast<u32>(std::countr_zero(b))));
    };
    if (count < kMinChunk) return as_codes();
    const u64 first = ch.code(containers::bitmap::next_set(bits.words, 0));
    if (ends_open(ch)) gather_open(ch);
    else if (entangled(first, ch)) return as_codes();
    if (!gather_in(ch)) {
        // Explicit codes would pack these in a stretch of another chunk.
        if (starts_coarser(bits.words)) return as_codes();
        close_all();
        emit(containers::from_bits(ch, bits.words, count));
        return;
    }
    for (u32 w = 0; w < containers::kWords; ++w) {
        const u64 added = bits.words[w] & ~bits_->words[w];
        if (added == 0) continue;
        bits_->words[w] |= added;
        chunk_count_ += lattice::ones(added);
        chunk_first_ = std::min(chunk_first_, (w << 6) | static_cast<u32>(std::countr_zero(added)));
        chunk_last_ = std::max(chunk_last_, (w << 6) | (63u - static_cast<u32>(std::countl_zero(added))));
    }
}

// Alone in its chunk, the cells become the container from_bits would
// choose for their bits, found from the masks; anything else goes as the
// bits.
void CodeSet::Appender::append_product(const Chunk& ch, const u64* lng, const u64* lat) {
    if (!ends_open(ch) && !shared(ch) && !entangled(ch.code(containers::product::first_position(lng, lat)), ch)) {
        if (Owned c = containers::container_of_product(ch, lng, lat)) {
            close_all();
            emit(std::move(c));
            return;
        }
    }
    const auto bits = std::make_unique_for_overwrite<containers::ChunkBits>();
    containers::product_words(lng, lat, bits->words);
    append_chunk(ch, *bits, containers::product::cells(lng, lat));
}

void CodeSet::Appender::append_container(Owned c) {
    if (!c) return;
    if (c->kind == Kind::sparse) {
        append_sorted(c->codes(), c->n);
        return;
    }
    if (c->kind == Kind::full) {
        append_run(c->lo, c->hi, c->k, c->key, c->count);
        return;
    }
    close_all();
    as_given_ = true;  // a chunk's container kept as it is, whatever kind building it afresh would choose
    emit(std::move(c));
}

CodeSet CodeSet::Appender::finish() {
    close_all();
    close_sparse();
    assert(out_.check_invariants());
    CodeSet result(std::move(out_));
    result.settled_ = !as_given_;
    out_ = CodeSet();
    return result;
}

// ---- one layout per set -------------------------------------------------------------

namespace {

// Container c as the piece of the Appender that it is.
void append_piece(CodeSet::Appender& out, const CodeSet::Container& c, Pacer& pace) {
    const containers::Chunk ch = c.chunk();
    const u64 r = c.lo & lattice::low_mask(c.k);
    switch (c.kind) {
        case containers::Kind::sparse:
            out.append_sorted(c.codes(), c.n);
            pace.advance(c.n);
            return;
        case containers::Kind::array:
            for (u32 i = 0; i < c.n; ++i) out.push_back(ch.code(c.positions()[i]));
            pace.advance(c.n);
            return;
        case containers::Kind::bitmap:
            for (u32 w = 0; w < containers::kWords; ++w)
                for (u64 bits = c.words()[w]; bits != 0; bits &= bits - 1)
                    out.push_back(ch.code((w << 6) | static_cast<u32>(std::countr_zero(bits))));
            pace.advance(containers::kWords + c.count);
            return;
        case containers::Kind::spans: {
            const containers::ChunkHoles holes(ch);
            for (u32 i = 0; i < c.n; ++i) {
                const containers::Span s = c.spans()[i];
                out.append_run(ch.code(s.first), ch.code(s.last), c.k, r, containers::spans::members(holes, s.first, s.last));
            }
            pace.advance(c.n);
            return;
        }
        case containers::Kind::product:
        case containers::Kind::packed: {
            containers::ChunkBits bits;
            if (c.kind == containers::Kind::product) containers::product::expand(c, bits.words);
            else containers::packed::expand(c, bits.words);
            out.append_chunk(ch, bits, c.count);
            pace.advance(containers::kWords);
            return;
        }
        case containers::Kind::full:
            out.append_run(c.lo, c.hi, c.k, r, c.count);
            pace.advance(1);
            return;
    }
}

// The containers of s, each as its piece: for a set of one lattice's
// chunks, the layout that its codes given at once make.
CodeSet rebuilt_from_pieces(const CodeSet& s, const Poll& poll) {
    CodeSet::Appender out;
    Pacer pace(poll);
    s.for_each_container([&](const CodeSet::Container& c) { append_piece(out, c, pace); });
    return out.finish();
}

// The coarsest lattice that the first kMinChunk members of chunk or full
// container c share (its own when it has fewer): where it is coarser than
// c's own, the codes given one by one make a stretch of that lattice's
// chunk instead, and another history may have made either.
unsigned first_codes_lattice(const CodeSet::Container& c) noexcept {
    u64 first = 0, diffs = 0;
    std::size_t seen = 0;
    containers::visit(c, [&](u64 x) {
        if (seen++ == 0) first = x;
        diffs |= x - first;
        return seen < kMinChunk;
    });
    if (seen < kMinChunk) return c.k;
    return std::min(31u, static_cast<unsigned>(std::countr_zero(diffs)) / 2);
}

// Whether a chunk of some lattice other than k holds both codes x < y: the
// coarsest lattice they share, when its chunk of x reaches y.
bool other_chunk_holds(u64 x, u64 y, unsigned k) noexcept {
    const unsigned j = std::min(31u, static_cast<unsigned>(std::countr_zero(y - x)) / 2);
    return j != k && Chunk::of(x, j).holds(y);
}

// Whether the aligned blocks of positions of chunk a (lattice ka) and of
// chunk b (lattice kb) meet: one lies inside the other.
bool blocks_meet(u64 a, unsigned ka, u64 b, unsigned kb) noexcept {
    const unsigned shift = 2 * std::max(ka, kb) + containers::kChunkBits;
    return shift >= 64 || (a >> shift) == (b >> shift);
}

// meet(i, j) for the containers i <= j (by rank) where lattices meet.
// For pieces of one lattice the Appender gives the layout that the codes
// given at once make (a chunk's codes join its container, a stretch hands
// over the ends that are too short as codes), and two chunks of one
// lattice never share a position. Where lattices meet, the chunk that
// takes a code depends on the kMinChunk codes from it on, so this looks
// at those near each chunk's or stretch's container: its own first ones,
// the last kMinChunk - 1 codes of a sparse container before it and the
// first ones of a sparse container after it, and the end chunks of a
// neighbour of another lattice. Scattered codes alone are not looked at.
template <class F>
void where_lattices_meet(const CodeSet& s, F meet) {
    const CodeSet::Container* prev = nullptr;
    std::size_t at = 0;
    s.for_each_container([&](const CodeSet::Container& c) {
        const bool dense = c.kind != Kind::sparse;
        if (dense && first_codes_lattice(c) != c.k) meet(at, at);
        if (prev != nullptr && (dense || prev->kind != Kind::sparse)) {
            const CodeSet::Container& p = *prev;
            bool met = false;
            if (dense && p.kind != Kind::sparse) {
                const u64 pr = p.lo & lattice::low_mask(p.k), cr = c.lo & lattice::low_mask(c.k);
                met = (p.k != c.k || pr != cr) && blocks_meet(p.hi, p.k, c.lo, c.k);
            } else if (dense) {
                // The sparse codes before c, against its first code.
                for (u32 i = p.n, seen = 0; i > 0 && seen + 1 < kMinChunk && !met; --i, ++seen)
                    met = other_chunk_holds(p.codes()[i - 1], c.lo, c.k);
            } else {
                // The sparse codes after p, against its last code.
                for (u32 i = 0; i < c.n && i + 1 < kMinChunk && !met; ++i)
                    met = other_chunk_holds(p.hi, c.codes()[i], p.k);
            }
            if (met) meet(at - 1, at);
        }
        prev = &c;
        ++at;
    });
}

}  // namespace

bool CodeSet::mixes_lattices() const noexcept {
    bool mixed = false;
    where_lattices_meet(*this, [&](std::size_t, std::size_t) { mixed = true; });
    return mixed;
}

// A set that insertions left, or whose lattices meet, is rebuilt: the
// first from its pieces (the Appender puts a chunk's codes together
// whichever pieces they came in), the second, or a first whose rebuilt
// form shows lattices meeting, from its codes in order.
CodeSet CodeSet::normalized(const Poll& poll) const {
    if (mixes_lattices()) return streamed(poll);
    CodeSet rebuilt = rebuilt_from_pieces(*this, poll);
    return rebuilt.mixes_lattices() ? rebuilt.streamed(poll) : rebuilt;
}

CodeSet CodeSet::streamed(const Poll& poll) const {
    // The containers where lattices meet go as their codes; the others,
    // whose codes are of one lattice as far as the chunks around them
    // reach, as their pieces.
    std::vector<const Container*> all;
    all.reserve(container_count());
    for_each_container([&](const Container& c) { all.push_back(&c); });
    std::vector<bool> as_codes(all.size());
    where_lattices_meet(*this, [&](std::size_t i, std::size_t j) { as_codes[i] = as_codes[j] = true; });
    // And their neighbours that share a block of positions with them, on
    // either side, and theirs: a chunk's piece gathers the codes before it
    // that its chunk holds, whichever stretch they would have begun.
    const auto meet = [&](std::size_t i) {
        const Container& a = *all[i];
        const Container& b = *all[i + 1];
        const unsigned ka = a.kind == Kind::sparse ? 0 : a.k, kb = b.kind == Kind::sparse ? 0 : b.k;
        return blocks_meet(a.hi, std::max(ka, kb), b.lo, std::max(ka, kb));
    };
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
        if (as_codes[i] && !as_codes[i + 1] && meet(i)) as_codes[i + 1] = true;
    for (std::size_t i = all.size(); i-- > 1;)
        if (as_codes[i] && !as_codes[i - 1] && meet(i - 1)) as_codes[i - 1] = true;
    Appender out;
    Pacer pace(poll);
    std::vector<u64> buf;
    constexpr std::size_t kBuf = std::size_t{1} << 12;
    buf.reserve(kBuf);
    const auto flush = [&] {
        if (buf.empty()) return;
        out.append_sorted(buf.data(), buf.size());
        pace.advance(buf.size());
        buf.clear();
    };
    const auto codes_of = [&](const Container& c) {
        containers::visit(c, [&](u64 x) {
            buf.push_back(x);
            if (buf.size() == kBuf) flush();
            return true;
        });
    };
    std::size_t at = 0;
    for_each_container([&](const Container& c) {
        if (!as_codes[at++] || c.kind == Kind::sparse) {
            flush();
            append_piece(out, c, pace);
            return;
        }
        const Chunk first = Chunk::of(c.lo, c.k), last = Chunk::of(c.hi, c.k);
        Owned inner;
        if (c.kind == Kind::full && !(first == last) && last.first_code() - first.last_code() > 1)
            inner = containers::restrict(c, first.last_code() + 1, last.first_code() - 1);
        if (!inner) {
            codes_of(c);
            return;
        }
        // The whole chunks between the first and the last: explicit codes
        // make each of them its chunk's full container, the stretches
        // joined, once the codes of the first chunk are packed; so they
        // go as one stretch, and the codes of the two ends one by one.
        codes_of(*containers::restrict(c, c.lo, first.last_code()));
        flush();
        out.append_run(inner->lo, inner->hi, c.k, c.lo & lattice::low_mask(c.k), inner->count);
        pace.advance(1);
        codes_of(*containers::restrict(c, last.first_code(), c.hi));
    });
    flush();
    return out.finish();
}

}  // namespace quadrel
