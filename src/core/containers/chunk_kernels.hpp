// Set operations on the members of one chunk, one kernel per pair of kinds:
// the two operands are containers holding members of the chunk (chunk kinds
// of that chunk, or full containers), each limited to the same positions
// [p0, p1]. Pairs with a kernel of their own:
//   bitmap-bitmap        word by word, vectors of four words
//   packed-bitmap,       a block of 64 words at a time (a packed side's words
//   packed-packed        lie in a row where it holds the whole block); an
//                        intersection, or a difference from a packed side,
//                        built in place of that side's words
//   array-array          a merge
//   array-bitmap,        the array's positions picked against the bits (an
//   array-packed         intersection, a difference from the array) or
//                        applied to a copy of them a word at a time
//   spans-spans          full containers count as one span; a merge of ranges
//   bitmap-spans         word by word
//   product-product      on the offset sets, where the result is a product
//                        too: any intersection; a union, or a symmetric
//                        difference, along shared rows or columns; a union
//                        of nested products; a difference that removes whole
//                        rows or columns
//   product-full         in chunks without holes
// Every other pair, and operands of other lattices, go through the shared
// form: both expanded into the chunk's bitmap (add_members), combined word
// by word, and the result put into the cheapest kind (from_bits).
#pragma once

#include "core/containers/kinds.hpp"

namespace quadrel::containers {

struct ChunkRange {
    Chunk chunk;
    u32 p0, p1;  // positions, p0 <= p1
    u64 from() const noexcept { return chunk.code(p0); }
    u64 to() const noexcept { return chunk.code(p1); }
};

// a op b, limited to the range: a new container of the chunk, or null.
Owned combine(SetOp op, const ChunkRange& range, const Container& a, const Container& b);

// Members common to a and b in the range; with stop_at_first, 0 or 1.
u64 count_common(const ChunkRange& range, const Container& a, const Container& b, bool stop_at_first);

}  // namespace quadrel::containers
