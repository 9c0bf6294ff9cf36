// The private native module `quadrel_numpy._native`: the codec and region
// operations over arrays given through the buffer protocol. The Python
// package quadrel_numpy checks dtypes, broadcasts (to views of one shape,
// zero strides allowed) and allocates results; these functions check the
// buffers again (they are reachable from Python), then run the loops of
// core/array_codec over them.
//
// Large calls run without the interpreter lock. Regions they read are held
// shared for the whole call, so another thread that tries to change one
// meanwhile gets "Already borrowed"; signal handlers run between chunks, so
// Ctrl-C raises KeyboardInterrupt.
#include "binding/array_loops.hpp"
#include "binding/bindings.hpp"
#include "core/array_codec.hpp"
#include "core/code_lookup.hpp"
#include "core/code_sort.hpp"
#include "core/memory_budget.hpp"
#include "core/region.hpp"
#include "core/scratch.hpp"
#include "frame/buffer.hpp"

namespace quadrel {
namespace {

using frame::def;
using frame::In;
using frame::Out;

using array_loops::CHUNK;
using array_loops::elementwise;
using array_loops::RELEASE_AT;
using array_loops::value_error;

// ---------------------------------------------------------------------------
// Points whose coordinate is not finite (NaN, +-inf). The encoders take the
// policy as an integer (core/array_codec.hpp: 0 encode, 1 mark, 2 stop) and
// return the flat index, in C order of the shape, of the first such point,
// 2**64 - 1 when there is none; quadrel_numpy turns that index into its
// ValueError. Once a run has stopped, the runs after it are skipped.

constexpr std::uint64_t NONE = ~std::uint64_t{0};

arrays::NonFinite non_finite_policy(std::uint64_t nan) {
    if (nan > 2) value_error("nan is 0 (encode), 1 (mark) or 2 (stop)");
    return static_cast<arrays::NonFinite>(nan);
}

// The region functions take 0 (encode: the caller has checked the points)
// or 1 (leave such points out).
bool skips(std::uint64_t nan) {
    if (nan > 1) value_error("nan is 0 (encode) or 1 (leave out)");
    return nan == 1;
}

// Runs an encode kernel under a policy, returning the first index.
template <std::size_t K, class Kernel>
std::uint64_t encode_all(const std::array<frame::Axes, K>& a, arrays::NonFinite policy, Kernel&& kernel) {
    std::uint64_t done = 0, first = NONE;
    elementwise<K>(a, [&](const arrays::Run<K>& r) {
        if (first != NONE && policy == arrays::NonFinite::stop) return;
        const std::size_t j = kernel(r, policy);
        if (j < r.n && first == NONE) first = done + j;
        done += r.n;
    });
    return first;
}

// The flat index of the first point of lng, lat (one shape) where either
// is not finite, 2**64 - 1 for none: the check made before anything is
// written when the result goes to an array the caller gave.
std::uint64_t first_non_finite(In<double>& lng, In<double>& lat) {
    std::uint64_t done = 0, first = NONE;
    elementwise<2>({axes(lng.view), axes(lat.view)}, [&](const arrays::Run<2>& r) {
        if (first != NONE) return;
        const std::size_t j = arrays::non_finite_run(r);
        if (j < r.n) first = done + j;
        done += r.n;
    });
    return first;
}

// ---------------------------------------------------------------------------
// The codec

std::uint64_t get_code(In<double>& lng, In<double>& lat, In<std::uint64_t>& precision, Out<std::uint64_t>& out,
                       std::uint64_t nan) {
    return encode_all<4>({axes(lng.view), axes(lat.view), axes(precision.view), axes(out.view)},
                         non_finite_policy(nan), arrays::grid_encode_run);
}

void decode_by_mortix(In<std::uint64_t>& code, Out<double>& lng, Out<double>& lat) {
    elementwise<3>({axes(code.view), axes(lng.view), axes(lat.view)}, arrays::grid_decode_run);
}

std::uint64_t dec2code(In<double>& dec, In<std::uint64_t>& precision, Out<std::uint32_t>& out, std::uint64_t nan) {
    return encode_all<3>({axes(dec.view), axes(precision.view), axes(out.view)}, non_finite_policy(nan),
                         arrays::axis_encode_run);
}

void code2dec(In<std::uint32_t>& x, Out<double>& out) {
    elementwise<2>({axes(x.view), axes(out.view)}, arrays::axis_decode_run);
}

void split_by_bits(In<std::uint32_t>& a, Out<std::uint64_t>& out) {
    elementwise<2>({axes(a.view), axes(out.view)}, arrays::spread_run);
}

void merge_by_bits(In<std::uint64_t>& m, Out<std::uint32_t>& out) {
    elementwise<2>({axes(m.view), axes(out.view)}, arrays::gather_run);
}

void un_magic_bits(In<std::uint64_t>& m, Out<std::uint32_t>& lng, Out<std::uint32_t>& lat) {
    elementwise<3>({axes(m.view), axes(lng.view), axes(lat.view)}, arrays::grid_split_run);
}

// `out` has one dimension more than `code`: the UCS-4 cells of each text.
void to_string(In<std::uint64_t>& code, In<std::uint64_t>& level, Out<std::uint32_t>& out) {
    const int nd = code.view.ndim();
    if (out.view.ndim() != nd + 1) value_error("the text output needs one dimension more than the codes");
    const std::size_t width = static_cast<std::size_t>(out.view.shape(nd));
    const std::ptrdiff_t cell_stride = out.view.strides()[nd];
    bool fits = true;
    elementwise<3>({axes(code.view), axes(level.view), axes(out.view, nd)}, [&](const arrays::Run<3>& r) {
        if (fits) fits = arrays::code_text_run(r, width, cell_stride);
    });
    if (!fits) value_error("a text is longer than the output's last dimension");
}

// ---------------------------------------------------------------------------
// Regions

// The codes of the builders are sorted in scratch arrays (core/scratch.hpp)
// left uninitialised: zeroing a few hundred megabytes at once would hold
// off Ctrl-C for most of a second; the sort touches the pages as it polls.
// Codes that lie in one aligned run of memory are read where they are;
// others (strided, broadcast, several dimensions) are gathered first.
using Codes = Scratch<std::uint64_t>;

// Whether the n elements of a view lie one after the other, aligned: the
// innermost stride is the element's size and every outer stride spans the
// dimensions inside it (dimensions of length 1 aside).
bool contiguous(const frame::View& v, std::size_t item) noexcept {
    if (reinterpret_cast<std::uintptr_t>(v.data()) % item != 0) return false;
    Py_ssize_t span = static_cast<Py_ssize_t>(item);
    for (int d = v.ndim() - 1; d >= 0; --d) {
        if (v.shape(d) == 1) continue;
        if (v.strides()[d] != span) return false;
        span *= v.shape(d);
    }
    return true;
}

Region region_of(const Codes& codes, std::size_t count, std::uint64_t level, Pacer& pace) {
    return {CodeSet::from_sorted_unique(codes.get(), count, pace.poll()), level};
}

// Sorts codes[0, n) in place (a scratch array of this call) into a region.
Region region_of_gathered(const Codes& codes, std::size_t n, std::uint64_t level, Pacer& pace) {
    const std::size_t count = sort_unique(codes.get(), n, pace);
    return region_of(codes, count, level, pace);
}

Region region_from_codes(In<std::uint64_t>& codes, std::uint64_t level) {
    const Py_ssize_t n = codes.view.count();
    frame::Unlocked unlocked(n >= RELEASE_AT);
    Pacer pace(unlocked.as_poll());
    const Codes values(static_cast<std::size_t>(n));
    if (contiguous(codes.view, sizeof(std::uint64_t))) {
        const auto* src = reinterpret_cast<const std::uint64_t*>(codes.view.data());
        const std::size_t count = sort_unique_into(src, static_cast<std::size_t>(n), values.get(), pace);
        return region_of(values, count, level, pace);
    }
    std::uint64_t* at = values.get();
    frame::lockstep<1>({axes(codes.view)}, CHUNK, [&](const std::array<char*, 1>& p, const std::array<std::ptrdiff_t, 1>& s, std::size_t k) {
        if (s[0] == 8) {
            std::memcpy(at, p[0], k * 8);
        } else {
            for (std::size_t i = 0; i < k; ++i) at[i] = arrays::load<std::uint64_t>(p[0] + static_cast<std::ptrdiff_t>(i) * s[0]);
        }
        at += k;
        pace.advance(k);
    });
    return region_of_gathered(values, static_cast<std::size_t>(n), level, pace);
}

// The codes of points at a level, gathered for the sort. Under `mark` a
// point with a coordinate that is not finite is left out (its code is not
// kept: NO_GRID_CODE is also what some finite points far off the map encode
// to); the others are encoded as the codec does.
Region region_from_points(In<double>& lng, In<double>& lat, std::uint64_t level, std::uint64_t nan) {
    if (!frame::same_shape({axes(lng.view), axes(lat.view)})) throw frame::PythonError{};
    const bool skip = skips(nan);
    const Py_ssize_t n = lng.view.count();
    frame::Unlocked unlocked(n >= RELEASE_AT);
    const Codes codes(static_cast<std::size_t>(n));
    std::uint64_t* at = codes.get();
    Pacer pace(unlocked.as_poll());
    frame::lockstep<2>({axes(lng.view), axes(lat.view)}, CHUNK,
                       [&](const std::array<char*, 2>& p, const std::array<std::ptrdiff_t, 2>& s, std::size_t k) {
                           std::size_t kept = k;
                           const std::size_t j = arrays::grid_encode_run(
                               arrays::Run<4>{{p[0], p[1], reinterpret_cast<char*>(&level), reinterpret_cast<char*>(at)},
                                              {s[0], s[1], 0, 8},
                                              k},
                               skip ? arrays::NonFinite::mark : arrays::NonFinite::encode);
                           if (skip && j < k) {
                               kept = j;
                               for (std::size_t i = j; i < k; ++i) {
                                   const auto off = static_cast<std::ptrdiff_t>(i);
                                   if (!arrays::non_finite(arrays::load<double>(p[0] + off * s[0])) &&
                                       !arrays::non_finite(arrays::load<double>(p[1] + off * s[1])))
                                       at[kept++] = at[i];
                               }
                           }
                           at += kept;
                           pace.advance(k);
                       });
    return region_of_gathered(codes, static_cast<std::size_t>(at - codes.get()), level, pace);
}

// A one-dimensional output of exactly the region's size.
void check_export(const Region& r, const frame::View& out) {
    if (out.ndim() != 1 || static_cast<std::size_t>(out.shape(0)) != r.codes.size())
        value_error("the output's length differs from the region's size");
}

void region_codes(const Region& r, Out<std::uint64_t>& out) {
    check_export(r, out.view);
    char* p = out.view.data();
    const std::ptrdiff_t stride = out.view.strides()[0];
    frame::Unlocked unlocked(static_cast<Py_ssize_t>(r.codes.size()) >= RELEASE_AT);
    Pacer pace(unlocked.as_poll());
    r.codes.for_each_block([&](const std::uint64_t* codes, std::size_t n) {
        if (stride == 8) {
            std::memcpy(p, codes, n * 8);
        } else {
            for (std::size_t i = 0; i < n; ++i) arrays::store(p + static_cast<std::ptrdiff_t>(i) * stride, codes[i]);
        }
        p += static_cast<std::ptrdiff_t>(n) * stride;
        pace.advance(n);
    });
}

void region_coordinates(const Region& r, Out<double>& lng, Out<double>& lat) {
    check_export(r, lng.view);
    check_export(r, lat.view);
    char* x = lng.view.data();
    char* y = lat.view.data();
    const std::ptrdiff_t sx = lng.view.strides()[0], sy = lat.view.strides()[0];
    frame::Unlocked unlocked(static_cast<Py_ssize_t>(r.codes.size()) >= RELEASE_AT);
    Pacer pace(unlocked.as_poll());
    r.codes.for_each_block([&](const std::uint64_t* codes, std::size_t n) {
        arrays::grid_decode_run(arrays::Run<3>{{const_cast<char*>(reinterpret_cast<const char*>(codes)), x, y}, {8, sx, sy}, n});
        x += static_cast<std::ptrdiff_t>(n) * sx;
        y += static_cast<std::ptrdiff_t>(n) * sy;
        pace.advance(n);
    });
}

// Probes go to the code set in batches, so that its lookups of many codes
// overlap their memory accesses instead of waiting on one another.
constexpr std::size_t PROBE_BATCH = 512;

void store_answers(const bool* found, char* out, std::ptrdiff_t stride, std::size_t n) {
    if (stride == 1) {
        std::memcpy(out, found, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) arrays::store(out + static_cast<std::ptrdiff_t>(i) * stride, found[i]);
}

// Many probes of a large set: sorted with their positions and answered in
// walks over the set's containers (core/code_lookup.hpp), when the scratch
// that takes fits in memory; else, and for fewer probes, looked up one by
// one. `gather(probes, found, pace)` fills the probes (code, flat
// position) and returns how many it made: a position it answers itself, in
// `found`, gets no probe. The answers go to `out` in the same order.
// Returns false where the walk does not pay or its scratch cannot be had
// (some answers may be written then, all of which the lookups one by one
// write again).
template <class Gather>
bool walked(const CodeSet& set, std::size_t n, Out<bool>& out, Gather&& gather) {
    if (!walk_pays(set, n)) return false;
    const bool direct = contiguous(out.view, sizeof(bool));
    const double bytes = static_cast<double>(n) * (sizeof(bucket_sort::Probe) + (direct ? 0 : 1)) + walk_bytes(n);
    if (memory_budget(bytes) < bytes) return false;
    frame::Unlocked unlocked(static_cast<Py_ssize_t>(n) >= RELEASE_AT);
    Pacer pace(unlocked.as_poll());
    Scratch<bucket_sort::Probe> probes;
    Scratch<bool> answers;
    bool* found = nullptr;
    try {
        probes = Scratch<bucket_sort::Probe>(n);
        if (!direct) answers = Scratch<bool>(n);
        found = direct ? reinterpret_cast<bool*>(out.view.data()) : answers.get();
        const std::size_t count = gather(probes.get(), found, pace);
        contains_by_walk(set, probes.get(), count, found, pace);
    } catch (const std::bad_alloc&) {
        return false;  // the lookups one by one write every answer again
    }
    if (!direct) {
        const bool* at = found;
        frame::lockstep<1>({axes(out.view)}, CHUNK, [&](const std::array<char*, 1>& p, const std::array<std::ptrdiff_t, 1>& s, std::size_t k) {
            store_answers(at, p[0], s[0], k);
            at += k;
            pace.advance(k);
        });
    }
    return true;
}

void region_contains(const Region& r, In<std::uint64_t>& codes, Out<bool>& out) {
    const CodeSet& set = r.codes;
    if (!frame::same_shape({axes(codes.view), axes(out.view)})) throw frame::PythonError{};
    const auto n = static_cast<std::size_t>(codes.view.count());
    const bool done = walked(set, n, out, [&](bucket_sort::Probe* probes, bool*, Pacer& pace) {
        std::size_t i = 0;
        frame::lockstep<1>({axes(codes.view)}, CHUNK, [&](const std::array<char*, 1>& p, const std::array<std::ptrdiff_t, 1>& s, std::size_t k) {
            for (std::size_t j = 0; j < k; ++j, ++i)
                probes[i] = {arrays::load<std::uint64_t>(p[0] + static_cast<std::ptrdiff_t>(j) * s[0]), i};
            pace.advance(k);
        });
        return i;
    });
    if (done) return;
    elementwise<2>({axes(codes.view), axes(out.view)}, [&](const arrays::Run<2>& run) {
        std::uint64_t probes[PROBE_BATCH];
        bool found[PROBE_BATCH];
        for (std::size_t at = 0; at < run.n; at += PROBE_BATCH) {
            const std::size_t k = run.n - at < PROBE_BATCH ? run.n - at : PROBE_BATCH;
            const auto off = static_cast<std::ptrdiff_t>(at);
            const char* in = run.p[0] + off * run.s[0];
            if (run.s[0] == 8) {
                std::memcpy(probes, in, k * 8);
            } else {
                for (std::size_t i = 0; i < k; ++i)
                    probes[i] = arrays::load<std::uint64_t>(in + static_cast<std::ptrdiff_t>(i) * run.s[0]);
            }
            set.contains_many(probes, found, k);
            store_answers(found, run.p[1] + off * run.s[1], run.s[1], k);
        }
    });
}

// Whether element i of a run of points has a coordinate that is not finite.
bool off_the_map(const arrays::Run<3>& run, std::size_t i) noexcept {
    return arrays::non_finite(arrays::load<double>(arrays::at(run, 0, i))) ||
           arrays::non_finite(arrays::load<double>(arrays::at(run, 1, i)));
}

// Under `mark` (nan = 1) a point with a coordinate that is not finite is in
// no region: it is answered false and never probed (the set may hold
// NO_GRID_CODE itself).
void region_contains_points(const Region& r, In<double>& lng, In<double>& lat, Out<bool>& out, std::uint64_t nan) {
    const CodeSet& set = r.codes;
    const std::uint64_t level = r.level;
    const bool skip = skips(nan);
    const arrays::NonFinite policy = skip ? arrays::NonFinite::mark : arrays::NonFinite::encode;
    char* const level_at = reinterpret_cast<char*>(const_cast<std::uint64_t*>(&level));
    if (!frame::same_shape({axes(lng.view), axes(lat.view), axes(out.view)})) throw frame::PythonError{};
    const auto n = static_cast<std::size_t>(out.view.count());
    const bool done = walked(set, n, out, [&](bucket_sort::Probe* probes, bool* found, Pacer& pace) {
        std::size_t i = 0, count = 0;
        std::uint64_t codes[PROBE_BATCH];
        frame::lockstep<2>({axes(lng.view), axes(lat.view)}, PROBE_BATCH,
                           [&](const std::array<char*, 2>& p, const std::array<std::ptrdiff_t, 2>& s, std::size_t k) {
                               const arrays::Run<3> points{{p[0], p[1], nullptr}, {s[0], s[1], 0}, k};
                               std::size_t j = arrays::grid_encode_run(
                                   arrays::Run<4>{{p[0], p[1], level_at, reinterpret_cast<char*>(codes)}, {s[0], s[1], 0, 8}, k},
                                   policy);
                               if (!skip) j = k;
                               for (std::size_t t = 0; t < k; ++t, ++i) {
                                   if (t >= j && off_the_map(points, t))
                                       found[i] = false;
                                   else
                                       probes[count++] = {codes[t], i};
                               }
                               pace.advance(k);
                           });
        return count;
    });
    if (done) return;
    elementwise<3>({axes(lng.view), axes(lat.view), axes(out.view)}, [&](const arrays::Run<3>& run) {
        std::uint64_t codes[PROBE_BATCH];
        bool found[PROBE_BATCH];
        for (std::size_t at = 0; at < run.n; at += PROBE_BATCH) {
            const std::size_t k = run.n - at < PROBE_BATCH ? run.n - at : PROBE_BATCH;
            const auto off = static_cast<std::ptrdiff_t>(at);
            const arrays::Run<3> points{{run.p[0] + off * run.s[0], run.p[1] + off * run.s[1], nullptr},
                                        {run.s[0], run.s[1], 0},
                                        k};
            const std::size_t j = arrays::grid_encode_run(
                arrays::Run<4>{{points.p[0], points.p[1], level_at, reinterpret_cast<char*>(codes)},
                               {run.s[0], run.s[1], 0, 8},
                               k},
                policy);
            set.contains_many(codes, found, k);
            if (skip)
                for (std::size_t t = j; t < k; ++t)
                    if (off_the_map(points, t)) found[t] = false;
            store_answers(found, run.p[2] + off * run.s[2], run.s[2], k);
        }
    });
}

// ---------------------------------------------------------------------------
// Instruction sets, for tests and benchmarks.

// Uses at most the given set (0 portable, 1 AVX2, 2 AVX-512; capped by the
// processor) and returns the name of the set in use: use_isa(2) restores
// the best one.
std::string_view use_isa(std::uint64_t isa) noexcept {
    return arrays::isa_name(arrays::use_isa(static_cast<arrays::Isa>(isa > 2 ? 2 : isa)));
}

PyMethodDef functions[] = {
    def<"get_code(lng, lat, precision, out, nan)", "", get_code>(),
    def<"decode_by_mortix(code, lng, lat)", "", decode_by_mortix>(),
    def<"dec2code(dec, precision, out, nan)", "", dec2code>(),
    def<"code2dec(x, out)", "", code2dec>(),
    def<"split_by_bits(a, out)", "", split_by_bits>(),
    def<"merge_by_bits(m, out)", "", merge_by_bits>(),
    def<"un_magic_bits(m, lng, lat)", "", un_magic_bits>(),
    def<"to_string(code, level, out)", "", to_string>(),
    def<"region_from_codes(codes, level)", "", region_from_codes>(),
    def<"region_from_points(lng, lat, level, nan)", "", region_from_points>(),
    def<"region_codes(region, out)", "", region_codes>(),
    def<"region_coordinates(region, lng, lat)", "", region_coordinates>(),
    def<"region_contains(region, codes, out)", "", region_contains>(),
    def<"region_contains_points(region, lng, lat, out, nan)", "", region_contains_points>(),
    def<"first_non_finite(lng, lat)", "", first_non_finite>(),
    def<"use_isa(isa)", "", use_isa>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* array_functions() noexcept { return functions; }

}  // namespace quadrel
