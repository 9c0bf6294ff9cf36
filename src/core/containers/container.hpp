// A container: one piece of a code set, holding the set's members in the
// range [lo, hi] (its first and last member) in the form that is cheapest
// for them. The containers of a set have disjoint ranges in ascending order,
// so the set is their concatenation.
//
//   kind     holds                                   payload             size
//   sparse   any codes, sorted                       u64 codes           8 B a code
//   array    positions of one chunk, sorted          u16 positions       2 B a code
//   bitmap   positions of one chunk                  2^16 bits           8 KiB
//   spans    member ranges of one chunk              (u16, u16) pairs    4 B a span
//   full     every member of a lattice in [lo, hi]   none                nothing
//   product  cells of one chunk whose longitude       two 256-bit masks   64 B
//            and latitude offsets are both in a set
//   packed   positions of one chunk                  a bitmap's words    160 B + 8 B a word
//                                                    that are not empty
//
// Chunk kinds (array, bitmap, spans, product, packed) hold codes of one chunk (chunk.hpp):
// lattice (k, r) and key; `key` says which. A span [s, e] holds the member
// positions from s to e: it bridges hole positions, which it never holds.
// A full container holds every member of lattice (k, key) from lo to hi,
// across any number of chunks; it is how whole aligned blocks of cells, a
// rectangle's interior, cost nothing per code. Bitmaps and arrays may hold
// hole positions (a hole code that an encoding made: minute 60); spans and
// full containers never do. A product holds every cell of its two offset
// sets, holes among them or not (holes are whole rows and columns of a
// chunk, so a rectangle's cells in a chunk are a product either way).
//
// Which kind: a sparse container takes codes that no chunk gathers densely
// (random codes, up to kSparseCap of them); a chunk's codes take the least
// of 2 B a code (array, up to kArrayCap codes), 160 B and 8 B a word that
// holds members (packed), 8 KiB (bitmap) and 4 B a span (spans), and a
// full container when they are all its lattice's
// members from first to last; where they are a product of offsets, more
// than an array of 64 bytes would hold and not one span, a product
// (from_bits and from_positions in kinds.cpp decide).
//
// Storage: one allocation per container, the header (48 bytes) followed by
// its payload; `cap` payload elements are allocated, `n` are in use.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "core/containers/chunk.hpp"

namespace quadrel::containers {

using u16 = std::uint16_t;

enum class Kind : std::uint8_t { sparse, array, bitmap, spans, full, product, packed };
inline constexpr int kKinds = 7;

// The set operations the kernels compute (a op b).
enum class SetOp : std::uint8_t { union_, intersection, difference, symmetric_difference };

inline constexpr u32 kSparseCap = 256;   // codes of a sparse container
inline constexpr u32 kArrayCap = 4096;   // positions of an array (8 KiB, the size of a bitmap)
inline constexpr u32 kSpansCap = 2048;   // spans of a spans container (8 KiB)
inline constexpr u32 kProductWords = 8;  // a product's payload: longitude offsets (4 words), latitude offsets (4)
inline constexpr u64 kProductMin = 32;   // a product (64 B) holds more codes than an array of 64 B

struct Span {
    u16 first, last;  // member positions, first <= last
};

struct Container {
    u64 lo, hi;    // first and last member
    u64 count;     // members
    u64 key;       // chunk kinds: the chunk's key; full: the residue; sparse: 0
    Kind kind;
    std::uint8_t k;  // lattice exponent of chunk kinds and full
    u32 n;           // payload elements in use
    u32 cap;         // payload elements allocated

    u64* codes() noexcept { return reinterpret_cast<u64*>(this + 1); }
    const u64* codes() const noexcept { return reinterpret_cast<const u64*>(this + 1); }
    u16* positions() noexcept { return reinterpret_cast<u16*>(this + 1); }
    const u16* positions() const noexcept { return reinterpret_cast<const u16*>(this + 1); }
    u64* words() noexcept { return reinterpret_cast<u64*>(this + 1); }
    const u64* words() const noexcept { return reinterpret_cast<const u64*>(this + 1); }
    Span* spans() noexcept { return reinterpret_cast<Span*>(this + 1); }
    const Span* spans() const noexcept { return reinterpret_cast<const Span*>(this + 1); }

    Chunk chunk() const noexcept { return {key, k}; }
    bool is_chunk_kind() const noexcept {
        return kind == Kind::array || kind == Kind::bitmap || kind == Kind::spans || kind == Kind::product ||
               kind == Kind::packed;
    }
};
static_assert(sizeof(Container) == 48);

constexpr std::size_t element_size(Kind kind) noexcept {
    switch (kind) {
        case Kind::sparse: return sizeof(u64);
        case Kind::array: return sizeof(u16);
        case Kind::bitmap: return sizeof(u64);
        case Kind::spans: return sizeof(Span);
        case Kind::full: return 0;
        case Kind::product: return sizeof(u64);
        case Kind::packed: return sizeof(u64);
    }
    return 0;
}

// Bytes a container of this kind with `cap` payload elements asks for.
constexpr std::size_t bytes_of(Kind kind, u32 cap) noexcept {
    const std::size_t payload = element_size(kind) * cap;
    return sizeof(Container) + (payload + 7) / 8 * 8;
}

struct Free {
    void operator()(Container* c) const noexcept { ::operator delete(c); }
};
using Owned = std::unique_ptr<Container, Free>;

// A new container of `kind` with room for `cap` payload elements; the
// header's other fields are zero. Throws std::bad_alloc.
inline Owned make(Kind kind, u32 cap) {
    void* p = ::operator new(bytes_of(kind, cap));
    Container* c = static_cast<Container*>(p);
    *c = Container{};
    c->kind = kind;
    c->cap = cap;
    return Owned(c);
}

inline std::size_t memory_bytes(const Container& c) noexcept { return bytes_of(c.kind, c.cap); }

}  // namespace quadrel::containers
