// The array loops against the scalar codec, through every instruction set
// this processor has: edge values at every precision class, millions of
// random bit patterns (NaNs, subnormals and huge magnitudes included) and
// random coordinates, every run layout (dense, strided, unaligned, a
// broadcast precision).

#include <bit>
#include <limits>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/array_codec.hpp"

using namespace quadrel;
using arrays::Isa;

namespace {

// sample_degrees puts these 32 values at the front of each sample, so two samples hold the same
// edge value at the same index. The first value that is not finite is +infinity at index 28, and
// non_finite_policies relies on finding one among its first 64 elements.
const double EDGES[] = {
    0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 76.233, -76.233, 27.688, 45.5, -0.5, 256.0, 300.5,
    -300.5, 0.999999995, 0.99999999, 0.01638884722222222, 0.016666625, 1e10, -1e10, 2147483647.9999998,
    2147483648.0, -2147483648.5, 4294967294.9999995, 4294967295.0, 4294967295.5, 4294967296.0, 4367743498.523847,
    1.7976931348623157e308, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
};
// Runs past 32 on purpose: 1ull << 32 has all its low 32 bits clear, so a loop that narrowed the
// precision to 32 bits would take it for 0 and differ from the scalar codec.
const std::uint64_t PRECISIONS[] = {0, 1, 2, 9, 15, 16, 21, 22, 31, 32, 33, 64, 1ull << 32, ~0ull};

// Returns the edge values followed by random ones up to n elements in total, never fewer than the
// edges themselves. Draws 2 and 3 of the four share the default case, so about half of the random
// values lie within 400 degrees. The generator is seeded by the caller, which makes a failure
// repeatable.
std::vector<double> sample_degrees(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<double> v;
    for (double e : EDGES) v.push_back(e);
    std::uniform_real_distribution<double> world(-400.0, 400.0), wide(-5e9, 5e9);
    while (v.size() < n) {
        switch (g() % 4) {
            case 0: v.push_back(std::bit_cast<double>(g())); break;  // any bit pattern
            case 1: v.push_back(wide(g)); break;
            default: v.push_back(world(g));
        }
    }
    return v;
}

// Relies on the enumerators of Isa being ordered from the plainest set to the widest, so that one
// comparison with the detected set tells whether a set can run here.
std::vector<Isa> every_isa() {
    std::vector<Isa> sets{Isa::portable};
    if (arrays::detected_isa() >= Isa::avx2) sets.push_back(Isa::avx2);
    if (arrays::detected_isa() >= Isa::avx512) sets.push_back(Isa::avx512);
    return sets;
}

void encode_matches_scalar() {
    // Different seeds give the two axes different random values, so a loop that mixed up lng and
    // lat would show.
    const std::vector<double> lng = sample_degrees(1 << 20, 1), lat = sample_degrees(1 << 20, 2);
    std::vector<std::uint64_t> out(lng.size());
    std::vector<std::uint32_t> axis(lng.size());
    for (Isa isa : every_isa()) {
        // use_isa returns the set now in force. Without this check a fallback to another set would
        // go unnoticed and the wanted loop would stay untested.
        CHECK(arrays::use_isa(isa) == isa);
        for (std::uint64_t p : PRECISIONS) {
            arrays::grid_encode_dense(lng.data(), lat.data(), p, out.data(), lng.size());
            for (std::size_t i = 0; i < lng.size(); ++i)
                if (out[i] != codec::grid_encode(lng[i], lat[i], p)) {
                    // Seventeen significant digits identify a finite double exactly, so a failing
                    // pair can be copied from the output into a smaller test.
                    std::printf("%s: grid encode of (%.17g, %.17g) at %llu\n", arrays::isa_name(isa), lng[i],
                                lat[i], static_cast<unsigned long long>(p));
                    CHECK(false);
                }
            // Strides are in bytes: 8 steps through the doubles, 0 reads the same precision for
            // each element, 4 steps through the 32-bit results. Run holds plain char pointers for
            // inputs and outputs alike, hence the const_cast on the input.
            arrays::Run<3> run{{const_cast<char*>(reinterpret_cast<const char*>(lng.data())),
                                reinterpret_cast<char*>(&p), reinterpret_cast<char*>(axis.data())},
                               {8, 0, 4},
                               lng.size()};
            arrays::axis_encode_run(run);
            for (std::size_t i = 0; i < lng.size(); ++i) CHECK(axis[i] == codec::axis_encode(lng[i], p));
        }
    }
    // The chosen set stays in force after the function returns. Tests that do not choose one
    // themselves, such as every_layout and text_cells, run with whatever was selected last.
    arrays::use_isa(Isa::avx512);
    ++check::passed;
}

// Feeds the same codes to the array decoders under each instruction set and compares with the
// scalar decoders. No level is involved, so arbitrary 64-bit patterns serve as input.
void decode_matches_scalar() {
    std::mt19937_64 g(3);
    std::vector<std::uint64_t> codes(1 << 20);
    for (auto& c : codes) c = g();
    // The two extreme codes are set by hand, since random draws would hardly ever produce them.
    codes[0] = 0;
    codes[1] = ~0ull;
    std::vector<double> x(codes.size()), y(codes.size()), d(codes.size());
    std::vector<std::uint32_t> axis(codes.size());
    // The axis codes are the low halves of the grid codes, so they inherit the extremes: axis[0]
    // is 0 and axis[1] has all 32 bits set.
    for (std::size_t i = 0; i < codes.size(); ++i) axis[i] = static_cast<std::uint32_t>(codes[i]);
    for (Isa isa : every_isa()) {
        arrays::use_isa(isa);
        arrays::grid_decode_run({{reinterpret_cast<char*>(codes.data()), reinterpret_cast<char*>(x.data()),
                                  reinterpret_cast<char*>(y.data())},
                                 {8, 8, 8},
                                 codes.size()});
        arrays::axis_decode_run({{reinterpret_cast<char*>(axis.data()), reinterpret_cast<char*>(d.data())},
                                 {4, 8},
                                 axis.size()});
        for (std::size_t i = 0; i < codes.size(); ++i) {
            const auto [ex, ey] = codec::grid_decode(codes[i]);
            // Compared as bits because == on doubles would accept -0.0 for 0.0 and would reject a
            // NaN that matches.
            CHECK(std::bit_cast<std::uint64_t>(x[i]) == std::bit_cast<std::uint64_t>(ex));
            CHECK(std::bit_cast<std::uint64_t>(y[i]) == std::bit_cast<std::uint64_t>(ey));
            CHECK(std::bit_cast<std::uint64_t>(d[i]) == std::bit_cast<std::uint64_t>(codec::axis_decode(axis[i])));
        }
    }
    arrays::use_isa(Isa::avx512);
    ++check::passed;
}

// Strided, unaligned and reversed runs take the element loop; its results
// are the dense loop's.
void every_layout() {
    const std::vector<double> lng = sample_degrees(4096, 4), lat = sample_degrees(4096, 5);
    // Sixteen bytes a pair, plus the one byte by which the data is shifted.
    std::vector<char> raw(8 * 2 * lng.size() + 1);
    char* unaligned = raw.data() + 1;  // pairs (lng, lat) interleaved, off by one byte
    for (std::size_t i = 0; i < lng.size(); ++i) {
        // Copied with memcpy because storing through a misaligned double pointer would be
        // undefined behaviour.
        std::memcpy(unaligned + 16 * i, &lng[i], 8);
        std::memcpy(unaligned + 16 * i + 8, &lat[i], 8);
    }
    std::uint64_t precision = 21;
    std::vector<std::uint64_t> out(lng.size() * 2);
    // The output starts at the last element and moves back two elements a step: with 4096 points,
    // point 0 lands in out[8191] and point 4095 in out[1].
    arrays::grid_encode_run({{unaligned, unaligned + 8, reinterpret_cast<char*>(&precision),
                              reinterpret_cast<char*>(out.data() + out.size() - 1)},
                             {16, 16, 0, -16},
                             lng.size()});
    for (std::size_t i = 0; i < lng.size(); ++i)
        CHECK(out[out.size() - 1 - 2 * i] == codec::grid_encode(lng[i], lat[i], 21));
    ++check::passed;
}

// The policies for coordinates that are not finite, through every
// instruction set, dense and strided: `mark` writes the mark exactly where
// lng or lat is NaN or infinite and the scalar codec's value elsewhere,
// `stop` writes the same up to the first such point and returns its index,
// and every policy returns that index. The scan finds it too.
void non_finite_policies() {
    std::vector<double> lng = sample_degrees(1 << 16, 6), lat = sample_degrees(1 << 16, 7);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Holes on both sides of a multiple of 2048 and in the very last element, where a loop working
    // in blocks or vectors has its edges.
    for (std::size_t i : {40000u, 2047u, 2048u, 65535u}) lng[i] = nan;  // beside the random patterns'
    lat[50000] = -inf;
    lng[300] = 1e300;  // finite, computed by the scalar codec
    lat[300] = -1e300;
    std::size_t first = lng.size();
    // Walking down to 0 leaves the smallest matching index in first. Here that is 28, the
    // +infinity of the edge values.
    for (std::size_t i = lng.size(); i-- > 0;)
        if (arrays::non_finite(lng[i]) || arrays::non_finite(lat[i])) first = i;
    CHECK(first < 64);  // the edge values hold infinities and NaNs
    std::size_t holes = 0;
    for (std::size_t i = 0; i < lng.size(); ++i) holes += arrays::non_finite(lng[i]) || arrays::non_finite(lat[i]);
    // The edges give 4 holes and the planted values up to 5. About one random bit pattern in 2048
    // has the exponent of a NaN or infinity, which adds roughly 8 per axis. A smaller sample could
    // fall below this bound.
    CHECK(holes > 20);
    const std::uint64_t p = 21;
    std::vector<std::uint64_t> out(lng.size()), strided(2 * lng.size());
    std::vector<std::uint32_t> axis(lng.size());
    for (Isa isa : every_isa()) {
        arrays::use_isa(isa);
        for (auto policy : {arrays::NonFinite::encode, arrays::NonFinite::mark, arrays::NonFinite::stop}) {
            // Refilled for each policy so that results left by the previous one cannot pass for
            // new ones.
            std::fill(out.begin(), out.end(), 7);
            CHECK(arrays::grid_encode_dense(lng.data(), lat.data(), p, out.data(), lng.size(), policy) == first);
            std::uint64_t precision = p;
            const std::size_t got = arrays::grid_encode_run(
                {{reinterpret_cast<char*>(lng.data()), reinterpret_cast<char*>(lat.data()),
                  reinterpret_cast<char*>(&precision), reinterpret_cast<char*>(strided.data())},
                 {8, 8, 0, 16},
                 lng.size()},
                policy);
            CHECK(got == first);
            // Under stop, only the elements before the first hole are compared; nothing is
            // asserted about the rest of the output.
            const std::size_t written = policy == arrays::NonFinite::stop ? first : lng.size();
            for (std::size_t i = 0; i < written; ++i) {
                const bool hole = arrays::non_finite(lng[i]) || arrays::non_finite(lat[i]);
                const std::uint64_t want = hole && policy == arrays::NonFinite::mark ? arrays::NO_GRID_CODE
                                                                                     : codec::grid_encode(lng[i], lat[i], p);
                CHECK(out[i] == want);
                CHECK(strided[2 * i] == want);
            }
            arrays::Run<3> run{{reinterpret_cast<char*>(lng.data()), reinterpret_cast<char*>(&precision),
                                reinterpret_cast<char*>(axis.data())},
                               {8, 0, 4},
                               lng.size()};
            // The axis run reads lng alone, so holes in lat must not count and the expected index
            // is worked out separately.
            std::size_t axis_first = lng.size();
            for (std::size_t i = lng.size(); i-- > 0;)
                if (arrays::non_finite(lng[i])) axis_first = i;
            CHECK(arrays::axis_encode_run(run, policy) == axis_first);
            const std::size_t axis_written = policy == arrays::NonFinite::stop ? axis_first : lng.size();
            for (std::size_t i = 0; i < axis_written; ++i)
                CHECK(axis[i] == (arrays::non_finite(lng[i]) && policy == arrays::NonFinite::mark
                                      ? arrays::NO_AXIS_CODE
                                      : codec::axis_encode(lng[i], p)));
        }
        // The scan: dense, strided, and with no hole at all.
        CHECK(arrays::non_finite_run({{reinterpret_cast<char*>(lng.data()), reinterpret_cast<char*>(lat.data())},
                                      {8, 8},
                                      lng.size()}) == first);
        // With a stride of 16 bytes the scan sees elements 0, 2, 4 and so on, and its result
        // counts steps, not elements: the hole at element 28 is reported as 14.
        std::size_t even_first = lng.size() / 2;  // among the even elements
        for (std::size_t i = lng.size() / 2; i-- > 0;)
            if (arrays::non_finite(lng[2 * i]) || arrays::non_finite(lat[2 * i])) even_first = i;
        CHECK(arrays::non_finite_run({{reinterpret_cast<char*>(lng.data()), reinterpret_cast<char*>(lat.data())},
                                      {16, 16},
                                      lng.size() / 2}) == even_first);
        // A run without holes must return its own length. The second scan has its only hole in the
        // second column, so both columns have to be read.
        const std::vector<double> clean(5000, 179.5);
        std::vector<double> one = clean;
        one[4097] = -inf;
        CHECK(arrays::non_finite_run({{const_cast<char*>(reinterpret_cast<const char*>(clean.data())),
                                       const_cast<char*>(reinterpret_cast<const char*>(clean.data()))},
                                      {8, 8},
                                      clean.size()}) == clean.size());
        CHECK(arrays::non_finite_run({{const_cast<char*>(reinterpret_cast<const char*>(clean.data())),
                                       reinterpret_cast<char*>(one.data())},
                                      {8, 8},
                                      one.size()}) == 4097);
    }
    arrays::use_isa(Isa::avx512);
    ++check::passed;
}

void text_cells() {
    const std::uint64_t code = 339638376531246140ull;
    for (std::uint64_t level : {0ull, 1ull, 9ull, 10ull, 11ull, 16ull, 17ull, 22ull, 23ull, 32ull, 33ull, ~0ull}) {
        std::uint32_t cells[40];
        std::uint64_t c = code, lv = level;
        // The last two arguments are the cells per text and the bytes per cell. Strides can be 0
        // because the run has one element.
        CHECK(arrays::code_text_run({{reinterpret_cast<char*>(&c), reinterpret_cast<char*>(&lv),
                                      reinterpret_cast<char*>(cells)},
                                     {0, 0, 0},
                                     1},
                                    40, 4));
        const codec::CodeText t = codec::code_text(code, level);
        CHECK(t.size == arrays::code_text_length(level));
        // The array starts uninitialised, so this also checks that the cells after the text are
        // filled with zeros.
        for (std::size_t k = 0; k < 40; ++k)
            CHECK(cells[k] == (k < t.size ? static_cast<std::uint32_t>(t.data[k]) : 0u));
        // One cell too few for the text must make the call return false.
        CHECK(!arrays::code_text_run({{reinterpret_cast<char*>(&c), reinterpret_cast<char*>(&lv),
                                       reinterpret_cast<char*>(cells)},
                                      {0, 0, 0},
                                      1},
                                     t.size - 1, 4));
    }
    ++check::passed;
}

// Random codes at every level, in runs of one level and of mixed levels.
void text_of_random_codes() {
    std::mt19937_64 g(6);
    std::vector<std::uint64_t> codes(4096), levels(4096);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        codes[i] = g();
        // The first half holds stretches of 50 equal levels, from 0 for codes 0 to 49 up to 40 for
        // codes 2000 to 2047; the second half changes level at random.
        levels[i] = i < 2048 ? (i / 50) % 41 : g() % 41;
    }
    std::vector<std::uint32_t> cells(codes.size() * 37);
    // Each text has a row of 37 four-byte cells, so the output stride is 148 bytes.
    CHECK(arrays::code_text_run({{reinterpret_cast<char*>(codes.data()), reinterpret_cast<char*>(levels.data()),
                                  reinterpret_cast<char*>(cells.data())},
                                 {8, 8, 37 * 4},
                                 codes.size()},
                                37, 4));
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const codec::CodeText t = codec::code_text(codes[i], levels[i]);
        for (std::size_t k = 0; k < 37; ++k)
            CHECK(cells[i * 37 + k] == (k < t.size ? static_cast<std::uint32_t>(t.data[k]) : 0u));
    }
    ++check::passed;
}

}  // namespace

// The best set is printed first because it decides which loops this run covers. The value of
// check::finish becomes the exit status.
int main() {
    std::printf("instruction sets: best %s\n", arrays::isa_name(arrays::detected_isa()));
    encode_matches_scalar();
    decode_matches_scalar();
    every_layout();
    non_finite_policies();
    text_cells();
    text_of_random_codes();
    return check::finish();
}
