// The codec over runs of array elements: strided loops, contiguous loops,
// and the vector variants chosen at run time.
//
// Dispatch: the vector loops are ordinary C++ loops written branch-free,
// compiled twice from one body with GCC target attributes (AVX2; AVX-512
// F/DQ/BW/VL), so the library as a whole keeps the generic x86-64 baseline
// and runs on any x86-64. The first call asks the processor which sets it
// has (__builtin_cpu_supports) and keeps the widest; use_isa() lowers it.
// The portable loops call the scalar codec element by element: they are
// the reference the vector loops are tested against.
#include "core/array_codec.hpp"

#include <atomic>

namespace quadrel::arrays {

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUADREL_X86_DISPATCH 1
#define QUADREL_TARGET_AVX2 __attribute__((target("avx2")))
#define QUADREL_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512bw,avx512vl")))
#else
#define QUADREL_X86_DISPATCH 0
#endif

Isa detect() noexcept {
#if QUADREL_X86_DISPATCH
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        return Isa::avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::avx2;
#endif
    return Isa::portable;
}

std::atomic<int> active{-1};  // -1: not chosen yet

// Elements per batch of the vector encode: small enough that the fix-up
// scan reads its inputs from cache.
constexpr std::size_t BATCH = 2048;

// ---------------------------------------------------------------------------
// Bodies shared by every instruction set (inlined into each variant).

// Returns whether any input of the batch lies outside the common range.
[[gnu::always_inline]] inline bool encode_batch(const double* lng, const double* lat, std::uint32_t mask,
                                                std::uint64_t* out, std::size_t n) noexcept {
    std::uint64_t worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bx, by;
        std::memcpy(&bx, lng + i, 8);
        std::memcpy(&by, lat + i, 8);
        const std::uint64_t ax = bx & ABS_MASK, ay = by & ABS_MASK;
        worst = worst > ax ? worst : ax;
        worst = worst > ay ? worst : ay;
        out[i] = codec::interleave(axis_encode_common(lng[i], mask), axis_encode_common(lat[i], mask));
    }
    return worst >= BITS_COMMON_LIMIT;
}

[[gnu::always_inline]] inline bool axis_encode_batch(const double* dec, std::uint32_t mask, std::uint32_t* out,
                                                     std::size_t n) noexcept {
    std::uint64_t worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t b;
        std::memcpy(&b, dec + i, 8);
        const std::uint64_t a = b & ABS_MASK;
        worst = worst > a ? worst : a;
        out[i] = axis_encode_common(dec[i], mask);
    }
    return worst >= BITS_COMMON_LIMIT;
}

// Bit 63 of the result is set when any of the 2n values is not finite: a
// value's bits with the sign cleared reach 0x7FF0000000000000 (+inf; NaNs
// lie above) exactly when adding 2^52 carries into bit 63. Adds and ORs
// only, so that it vectorises for any instruction set.
[[gnu::always_inline]] inline std::uint64_t non_finite_bits(const double* x, const double* y, std::size_t n) noexcept {
    constexpr std::uint64_t CARRY = std::uint64_t{1} << 52;
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bx, by;
        std::memcpy(&bx, x + i, 8);
        std::memcpy(&by, y + i, 8);
        acc |= ((bx & ABS_MASK) + CARRY) | ((by & ABS_MASK) + CARRY);
    }
    return acc >> 63;
}

// axis decode with the sign applied by flipping the sign bit, which is
// what negation does, so that the loop has no branch.
[[gnu::always_inline]] inline double axis_decode_flat(std::uint32_t x) noexcept {
    const double frac = static_cast<double>(static_cast<std::int32_t>(x & 0x7FFu));
    const double sec = static_cast<double>(static_cast<std::int32_t>((x >> 11) & 0x3Fu));
    const double min = static_cast<double>(static_cast<std::int32_t>((x >> 17) & 0x3Fu));
    const double deg = static_cast<double>(static_cast<std::int32_t>((x >> 23) & 0xFFu));
    const double v = (frac * 0.00048828125 + sec) / 3600.0 + (min / 60.0 + deg);
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    bits ^= static_cast<std::uint64_t>(x >> 31) << 63;
    double r;
    std::memcpy(&r, &bits, 8);
    return r;
}

[[gnu::always_inline]] inline void decode_batch(const std::uint64_t* code, double* lng, double* lat,
                                                std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        lng[i] = axis_decode_flat(codec::gather(code[i]));
        lat[i] = axis_decode_flat(codec::gather(code[i] >> 1));
    }
}

[[gnu::always_inline]] inline void axis_decode_batch(const std::uint32_t* x, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = axis_decode_flat(x[i]);
}

#if QUADREL_X86_DISPATCH
QUADREL_TARGET_AVX2 bool encode_avx2(const double* x, const double* y, std::uint32_t m, std::uint64_t* o,
                                     std::size_t n) noexcept {
    return encode_batch(x, y, m, o, n);
}
QUADREL_TARGET_AVX512 bool encode_avx512(const double* x, const double* y, std::uint32_t m, std::uint64_t* o,
                                         std::size_t n) noexcept {
    return encode_batch(x, y, m, o, n);
}
QUADREL_TARGET_AVX2 bool axis_encode_avx2(const double* x, std::uint32_t m, std::uint32_t* o,
                                          std::size_t n) noexcept {
    return axis_encode_batch(x, m, o, n);
}
QUADREL_TARGET_AVX512 bool axis_encode_avx512(const double* x, std::uint32_t m, std::uint32_t* o,
                                              std::size_t n) noexcept {
    return axis_encode_batch(x, m, o, n);
}
QUADREL_TARGET_AVX2 std::uint64_t non_finite_avx2(const double* x, const double* y, std::size_t n) noexcept {
    return non_finite_bits(x, y, n);
}
QUADREL_TARGET_AVX512 std::uint64_t non_finite_avx512(const double* x, const double* y, std::size_t n) noexcept {
    return non_finite_bits(x, y, n);
}
QUADREL_TARGET_AVX2 void decode_avx2(const std::uint64_t* c, double* x, double* y, std::size_t n) noexcept {
    decode_batch(c, x, y, n);
}
QUADREL_TARGET_AVX512 void decode_avx512(const std::uint64_t* c, double* x, double* y, std::size_t n) noexcept {
    decode_batch(c, x, y, n);
}
QUADREL_TARGET_AVX2 void axis_decode_avx2(const std::uint32_t* c, double* o, std::size_t n) noexcept {
    axis_decode_batch(c, o, n);
}
QUADREL_TARGET_AVX512 void axis_decode_avx512(const std::uint32_t* c, double* o, std::size_t n) noexcept {
    axis_decode_batch(c, o, n);
}
#endif

// ---------------------------------------------------------------------------
// Contiguous loops, dispatched.

// In the vector loops, NaN and the infinities are among the exotic values
// that the fix-up pass after each batch recomputes with the scalar codec;
// that pass is where a policy other than `encode` takes effect, so the
// common batch costs nothing more. The portable loops test every element.
std::size_t axis_encode_dense(const double* dec, std::uint64_t precision, std::uint32_t* out, std::size_t n,
                              NonFinite policy) noexcept {
    std::size_t first = n;
    // A value that is not finite, at i: false when the loop stops there.
    const auto settle = [&](std::size_t i) {
        if (first == n) first = i;
        if (policy == NonFinite::stop) return false;
        out[i] = policy == NonFinite::mark ? NO_AXIS_CODE : codec::axis_encode(dec[i], precision);
        return true;
    };
    const Isa isa = active_isa();
#if QUADREL_X86_DISPATCH
    if (isa != Isa::portable) {
        const std::uint32_t mask = codec::precision_mask(precision);
        for (std::size_t at = 0; at < n; at += BATCH) {
            const std::size_t k = n - at < BATCH ? n - at : BATCH;
            const bool fix = isa == Isa::avx512 ? axis_encode_avx512(dec + at, mask, out + at, k)
                                                : axis_encode_avx2(dec + at, mask, out + at, k);
            if (fix)
                for (std::size_t i = at; i < at + k; ++i) {
                    if (!exotic(dec[i])) continue;
                    if (!non_finite(dec[i]))
                        out[i] = codec::axis_encode(dec[i], precision);
                    else if (!settle(i))
                        return i;
                }
        }
        return first;
    }
#endif
    (void)isa;
    for (std::size_t i = 0; i < n; ++i) {
        if (!non_finite(dec[i]))
            out[i] = codec::axis_encode(dec[i], precision);
        else if (!settle(i))
            return i;
    }
    return first;
}

std::size_t non_finite_dense(const double* x, const double* y, std::size_t n) noexcept {
    const Isa isa = active_isa();
#if QUADREL_X86_DISPATCH
    if (isa != Isa::portable) {
        for (std::size_t at = 0; at < n; at += BATCH) {
            const std::size_t k = n - at < BATCH ? n - at : BATCH;
            const std::uint64_t any = isa == Isa::avx512 ? non_finite_avx512(x + at, y + at, k)
                                                         : non_finite_avx2(x + at, y + at, k);
            if (any)
                for (std::size_t i = at; i < at + k; ++i)
                    if (non_finite(x[i]) || non_finite(y[i])) return i;
        }
        return n;
    }
#endif
    (void)isa;
    for (std::size_t i = 0; i < n; ++i)
        if (non_finite(x[i]) || non_finite(y[i])) return i;
    return n;
}

void grid_decode_dense(const std::uint64_t* code, double* lng, double* lat, std::size_t n) noexcept {
    switch (active_isa()) {
#if QUADREL_X86_DISPATCH
        case Isa::avx512: return decode_avx512(code, lng, lat, n);
        case Isa::avx2: return decode_avx2(code, lng, lat, n);
#endif
        default:
            for (std::size_t i = 0; i < n; ++i) {
                const auto [x, y] = codec::grid_decode(code[i]);
                lng[i] = x;
                lat[i] = y;
            }
    }
}

void axis_decode_dense(const std::uint32_t* x, double* out, std::size_t n) noexcept {
    switch (active_isa()) {
#if QUADREL_X86_DISPATCH
        case Isa::avx512: return axis_decode_avx512(x, out, n);
        case Isa::avx2: return axis_decode_avx2(x, out, n);
#endif
        default:
            for (std::size_t i = 0; i < n; ++i) out[i] = codec::axis_decode(x[i]);
    }
}

}  // namespace

Isa detected_isa() noexcept {
    static const Isa isa = detect();
    return isa;
}

Isa active_isa() noexcept {
    int a = active.load(std::memory_order_relaxed);
    if (a < 0) {
        a = static_cast<int>(detected_isa());
        active.store(a, std::memory_order_relaxed);
    }
    return static_cast<Isa>(a);
}

Isa use_isa(Isa isa) noexcept {
    const Isa best = detected_isa();
    const Isa chosen = static_cast<int>(isa) < static_cast<int>(best) ? isa : best;
    active.store(static_cast<int>(chosen), std::memory_order_relaxed);
    return chosen;
}

const char* isa_name(Isa isa) noexcept {
    switch (isa) {
        case Isa::avx512: return "avx512";
        case Isa::avx2: return "avx2";
        default: return "portable";
    }
}

std::size_t grid_encode_dense(const double* lng, const double* lat, std::uint64_t precision, std::uint64_t* out,
                              std::size_t n, NonFinite policy) noexcept {
    std::size_t first = n;
    // A point with a coordinate that is not finite, at i: false when the
    // loop stops there.
    const auto settle = [&](std::size_t i) {
        if (first == n) first = i;
        if (policy == NonFinite::stop) return false;
        out[i] = policy == NonFinite::mark ? NO_GRID_CODE : codec::grid_encode(lng[i], lat[i], precision);
        return true;
    };
    const Isa isa = active_isa();
#if QUADREL_X86_DISPATCH
    if (isa != Isa::portable) {
        const std::uint32_t mask = codec::precision_mask(precision);
        for (std::size_t at = 0; at < n; at += BATCH) {
            const std::size_t k = n - at < BATCH ? n - at : BATCH;
            const bool fix = isa == Isa::avx512 ? encode_avx512(lng + at, lat + at, mask, out + at, k)
                                                : encode_avx2(lng + at, lat + at, mask, out + at, k);
            if (fix)
                for (std::size_t i = at; i < at + k; ++i) {
                    if (!exotic(lng[i]) && !exotic(lat[i])) continue;
                    if (!non_finite(lng[i]) && !non_finite(lat[i]))
                        out[i] = codec::grid_encode(lng[i], lat[i], precision);
                    else if (!settle(i))
                        return i;
                }
        }
        return first;
    }
#endif
    (void)isa;
    for (std::size_t i = 0; i < n; ++i) {
        if (!non_finite(lng[i]) && !non_finite(lat[i]))
            out[i] = codec::grid_encode(lng[i], lat[i], precision);
        else if (!settle(i))
            return i;
    }
    return first;
}

// ---------------------------------------------------------------------------
// Runs: the contiguous case first, then the general strided loop.

std::size_t grid_encode_run(const Run<4>& r, NonFinite policy) noexcept {
    if (dense<double>(r, 0) && dense<double>(r, 1) && constant(r, 2) && dense<std::uint64_t>(r, 3))
        return grid_encode_dense(reinterpret_cast<const double*>(r.p[0]), reinterpret_cast<const double*>(r.p[1]),
                                 load<std::uint64_t>(r.p[2]), reinterpret_cast<std::uint64_t*>(r.p[3]), r.n, policy);
    std::size_t first = r.n;
    for (std::size_t i = 0; i < r.n; ++i) {
        const double x = load<double>(at(r, 0, i)), y = load<double>(at(r, 1, i));
        const std::uint64_t precision = load<std::uint64_t>(at(r, 2, i));
        std::uint64_t code;
        if (!non_finite(x) && !non_finite(y)) {
            code = codec::grid_encode(x, y, precision);
        } else {
            if (first == r.n) first = i;
            if (policy == NonFinite::stop) return i;
            code = policy == NonFinite::mark ? NO_GRID_CODE : codec::grid_encode(x, y, precision);
        }
        store(at(r, 3, i), code);
    }
    return first;
}

std::size_t non_finite_run(const Run<2>& r) noexcept {
    if (dense<double>(r, 0) && dense<double>(r, 1))
        return non_finite_dense(reinterpret_cast<const double*>(r.p[0]), reinterpret_cast<const double*>(r.p[1]), r.n);
    for (std::size_t i = 0; i < r.n; ++i)
        if (non_finite(load<double>(at(r, 0, i))) || non_finite(load<double>(at(r, 1, i)))) return i;
    return r.n;
}

void grid_decode_run(const Run<3>& r) noexcept {
    if (dense<std::uint64_t>(r, 0) && dense<double>(r, 1) && dense<double>(r, 2))
        return grid_decode_dense(reinterpret_cast<const std::uint64_t*>(r.p[0]), reinterpret_cast<double*>(r.p[1]),
                                 reinterpret_cast<double*>(r.p[2]), r.n);
    for (std::size_t i = 0; i < r.n; ++i) {
        const auto [x, y] = codec::grid_decode(load<std::uint64_t>(at(r, 0, i)));
        store(at(r, 1, i), x);
        store(at(r, 2, i), y);
    }
}

std::size_t axis_encode_run(const Run<3>& r, NonFinite policy) noexcept {
    if (dense<double>(r, 0) && constant(r, 1) && dense<std::uint32_t>(r, 2))
        return axis_encode_dense(reinterpret_cast<const double*>(r.p[0]), load<std::uint64_t>(r.p[1]),
                                 reinterpret_cast<std::uint32_t*>(r.p[2]), r.n, policy);
    std::size_t first = r.n;
    for (std::size_t i = 0; i < r.n; ++i) {
        const double dec = load<double>(at(r, 0, i));
        const std::uint64_t precision = load<std::uint64_t>(at(r, 1, i));
        std::uint32_t code;
        if (!non_finite(dec)) {
            code = codec::axis_encode(dec, precision);
        } else {
            if (first == r.n) first = i;
            if (policy == NonFinite::stop) return i;
            code = policy == NonFinite::mark ? NO_AXIS_CODE : codec::axis_encode(dec, precision);
        }
        store(at(r, 2, i), code);
    }
    return first;
}

void axis_decode_run(const Run<2>& r) noexcept {
    if (dense<std::uint32_t>(r, 0) && dense<double>(r, 1))
        return axis_decode_dense(reinterpret_cast<const std::uint32_t*>(r.p[0]), reinterpret_cast<double*>(r.p[1]), r.n);
    for (std::size_t i = 0; i < r.n; ++i)
        store(at(r, 1, i), codec::axis_decode(load<std::uint32_t>(at(r, 0, i))));
}

// Spread, gather and split are shifts and masks that the compiler
// vectorises for the baseline instruction set by itself.
template <class In, class Out, Out (*F)(In) noexcept>
void map_run(const Run<2>& r) noexcept {
    if (dense<In>(r, 0) && dense<Out>(r, 1)) {
        const auto* in = reinterpret_cast<const In*>(r.p[0]);
        auto* out = reinterpret_cast<Out*>(r.p[1]);
        for (std::size_t i = 0; i < r.n; ++i) out[i] = F(in[i]);
        return;
    }
    for (std::size_t i = 0; i < r.n; ++i) store(at(r, 1, i), F(load<In>(at(r, 0, i))));
}

void spread_run(const Run<2>& r) noexcept { map_run<std::uint32_t, std::uint64_t, codec::spread>(r); }

void gather_run(const Run<2>& r) noexcept { map_run<std::uint64_t, std::uint32_t, codec::gather>(r); }

void grid_split_run(const Run<3>& r) noexcept {
    if (dense<std::uint64_t>(r, 0) && dense<std::uint32_t>(r, 1) && dense<std::uint32_t>(r, 2)) {
        const auto* m = reinterpret_cast<const std::uint64_t*>(r.p[0]);
        auto* x = reinterpret_cast<std::uint32_t*>(r.p[1]);
        auto* y = reinterpret_cast<std::uint32_t*>(r.p[2]);
        for (std::size_t i = 0; i < r.n; ++i) {
            x[i] = codec::gather(m[i]);
            y[i] = codec::gather(m[i] >> 1);
        }
        return;
    }
    for (std::size_t i = 0; i < r.n; ++i) {
        const auto [x, y] = codec::grid_split(load<std::uint64_t>(at(r, 0, i)));
        store(at(r, 1, i), x);
        store(at(r, 2, i), y);
    }
}

namespace {

// The four quadrant digits of one byte of a grid code as UCS-4 cells, most
// significant first.
constexpr auto WIDE_BYTE_DIGITS = [] {
    std::array<std::array<std::uint32_t, 4>, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned k = 0; k < 4; ++k) t[b][k] = '0' + ((b >> (6 - 2 * k)) & 3u);
    return t;
}();

constexpr std::size_t CELLS = 40;  // CODE_TEXT_MAX rounded up to whole vectors

// The text of codes at one level as UCS-4 cells, zero after its end, in
// the layout of codec::code_text. For a level, each cell is either quadrant
// digit number e (most significant first) or a constant ('G', a separator,
// or 0 past the end), found once per level by laying out the digit numbers
// with codec::code_text's own rule; a code then needs only its 32 wide
// digits (from a table, four per byte) and one indexed copy per cell. The
// cells are read one at a time from whole stores, which keeps the
// processor's store forwarding working.
class WideText {
public:
    void set_level(std::uint64_t level) noexcept {
        level_ = level;
        for (std::size_t k = 0; k < CELLS; ++k) {
            index_[k] = 32;  // digits_[32] stays 0
            constant_[k] = 0;
        }
        constant_[0] = 'G';
        if (level == 0 || level > 32) return;
        const std::size_t m = static_cast<std::size_t>(level - 1);
        const std::size_t prefix = 1 + m + (m > 9) + (m > 15) + (m > 21);
        // The full layout: G, digits 0-8, '-', 9-14, '-', 15-20, '.', 21-31.
        std::size_t k = 1;
        for (std::uint8_t e = 0; e < 32 && k < prefix; ++e) {
            if (e == 9 || e == 15 || e == 21) {
                constant_[k++] = e == 21 ? '.' : '-';
                if (k >= prefix) break;
            }
            index_[k++] = e;
        }
        index_[prefix] = static_cast<std::uint8_t>(m);
    }
    std::uint64_t level() const noexcept { return level_; }

    void write(std::uint64_t code, std::uint32_t* out, std::size_t width) noexcept {
        for (unsigned i = 0; i < 8; ++i)
            std::memcpy(digits_ + 4 * i, WIDE_BYTE_DIGITS[(code >> (56 - 8 * i)) & 0xFFu].data(), 16);
        for (std::size_t k = 0; k < width; ++k) out[k] = digits_[index_[k]] | constant_[k];
    }

private:
    std::uint64_t level_ = 0;
    alignas(16) std::uint32_t digits_[36] = {};
    std::uint8_t index_[CELLS];
    std::uint32_t constant_[CELLS];
};

}  // namespace

bool code_text_run(const Run<3>& r, std::size_t width, std::ptrdiff_t cell_stride) noexcept {
    std::uint32_t wide[CELLS];
    WideText text;
    text.set_level(0);
    const std::size_t used = width < CELLS ? width : CELLS;
    for (std::size_t i = 0; i < r.n; ++i) {
        const std::uint64_t code = load<std::uint64_t>(at(r, 0, i));
        const std::uint64_t level = load<std::uint64_t>(at(r, 1, i));
        if (level != text.level()) text.set_level(level);
        if (code_text_length(level) > width) return false;
        char* cells = at(r, 2, i);
        if (cell_stride == 4 && reinterpret_cast<std::uintptr_t>(cells) % 4 == 0) {
            auto* c = reinterpret_cast<std::uint32_t*>(cells);
            text.write(code, c, used);
            for (std::size_t k = used; k < width; ++k) c[k] = 0;
        } else {
            text.write(code, wide, CELLS);
            for (std::size_t k = 0; k < width; ++k)
                store(cells + static_cast<std::ptrdiff_t>(k) * cell_stride, k < CELLS ? wide[k] : 0u);
        }
    }
    return true;
}

}  // namespace quadrel::arrays
