// The cell functions of `quadrel_numpy._native`: boxes, centres, areas,
// coarser cells and neighbours of codes, codes read from text, the width
// of texts, and the memory check the package runs before it allocates.
// As in numpy_kernels.cpp, quadrel_numpy broadcasts and allocates, these
// check the buffers again and run the loops of core/cell_arrays.
#include <memory>
#include <string>

#include "binding/array_loops.hpp"
#include "core/cell_arrays.hpp"
#include "core/cell_box.hpp"
#include "core/failure.hpp"
#include "core/memory_budget.hpp"

namespace quadrel {
namespace {

using array_loops::elementwise;
using array_loops::value_error;
using frame::def;
using frame::In;
using frame::Out;

// A code no point encodes to, element `index` of the arrays (in C order of
// their shape): ValueError with the reason cell_box gives.
[[noreturn]] void refuse_cell(std::uint64_t index, std::uint64_t code, std::uint64_t level) {
    std::string reason = "code " + std::to_string(code) + " at level " + std::to_string(level) +
                         " has no point that encodes to it";
    try {
        cell_box(code, level);
    } catch (const std::invalid_argument& e) {
        reason = e.what();
    }
    throw std::invalid_argument("element " + std::to_string(index) + ": " + reason);
}

// The work of one cell's box (four edges found by a few encodes each) in
// units of one encode: what paces the polls of the cell kernels.
constexpr std::size_t BOX_WEIGHT = 64;

// Runs a kernel that returns the index in its run of the first code no
// point encodes to (or the run's length), refusing that code.
template <std::size_t K, class Kernel>
void cellwise(const std::array<frame::Axes, K>& a, Kernel&& kernel, std::size_t weight = BOX_WEIGHT) {
    std::uint64_t done = 0;
    elementwise<K>(
        a,
        [&](const arrays::Run<K>& r) {
            const std::size_t bad = kernel(r);
            if (bad < r.n)
                refuse_cell(done + bad, arrays::load<std::uint64_t>(arrays::at(r, 0, bad)),
                            arrays::load<std::uint64_t>(arrays::at(r, 1, bad)));
            done += r.n;
        },
        weight);
}

// The memo of cell edges for one call, from a thousand cells up.
std::unique_ptr<EdgeMemo> memo_for(const frame::View& codes) {
    return codes.count() >= 1024 ? std::make_unique<EdgeMemo>() : nullptr;
}

void cell_bounds(In<std::uint64_t>& code, In<std::uint64_t>& level, Out<double>& min_lng, Out<double>& min_lat,
                 Out<double>& max_lng, Out<double>& max_lat) {
    const auto memo = memo_for(code.view);
    cellwise<6>({axes(code.view), axes(level.view), axes(min_lng.view), axes(min_lat.view), axes(max_lng.view),
                 axes(max_lat.view)},
                [&](const arrays::Run<6>& r) { return arrays::cell_bounds_run(r, memo.get()); });
}

void cell_centers(In<std::uint64_t>& code, In<std::uint64_t>& level, Out<double>& lng, Out<double>& lat) {
    const auto memo = memo_for(code.view);
    cellwise<4>({axes(code.view), axes(level.view), axes(lng.view), axes(lat.view)},
                [&](const arrays::Run<4>& r) { return arrays::cell_centers_run(r, memo.get()); });
}

void cell_area(In<std::uint64_t>& code, In<std::uint64_t>& level, Out<double>& out) {
    const auto memo = memo_for(code.view);
    cellwise<3>({axes(code.view), axes(level.view), axes(out.view)},
                [&](const arrays::Run<3>& r) { return arrays::cell_area_run(r, memo.get()); });
}

void coarsen(In<std::uint64_t>& code, In<std::uint64_t>& level, Out<std::uint64_t>& out) {
    elementwise<3>({axes(code.view), axes(level.view), axes(out.view)}, arrays::coarsen_run);
}

// `out` has one dimension more than `code`: the neighbour_count(k) cells.
void neighbors(In<std::uint64_t>& code, In<std::uint64_t>& level, std::uint64_t k, Out<std::uint64_t>& out) {
    const int nd = code.view.ndim();
    if (k > 1000) value_error("k is at most 1000");
    if (out.view.ndim() != nd + 1 || static_cast<std::uint64_t>(out.view.shape(nd)) != arrays::neighbor_count(k))
        value_error("the output needs one dimension more than the codes, of (2k + 1)**2 - 1 cells");
    const std::ptrdiff_t stride = out.view.strides()[nd];
    cellwise<3>({axes(code.view), axes(level.view), axes(out.view, nd)},
                [&](const arrays::Run<3>& r) { return arrays::neighbors_run(r, k, stride); },
                8 * arrays::neighbor_count(k) + 8);
}

// `text` has one dimension more than `out`: the UCS-4 cells of each text.
// Returns the index of the first text that is not a code text, or 2**64 - 1.
std::uint64_t from_string(In<std::uint32_t>& text, Out<std::uint64_t>& out) {
    const int nd = out.view.ndim();
    if (text.view.ndim() != nd + 1) value_error("the texts need one dimension more than the output");
    const auto width = static_cast<std::size_t>(text.view.shape(nd));
    const std::ptrdiff_t stride = text.view.strides()[nd];
    std::uint64_t done = 0, bad = ~std::uint64_t{0};
    elementwise<2>(
        {axes(text.view, nd), axes(out.view)},
        [&](const arrays::Run<2>& r) {
            if (bad != ~std::uint64_t{0}) return;
            const std::size_t j = arrays::code_of_text_run(r, width, stride);
            if (j < r.n) bad = done + j;
            done += r.n;
        },
        8);
    return bad;
}

// The width of the texts of codes at these levels: the longest, by the one
// rule of code_text_length; 1 for no level at all.
std::uint64_t text_width(In<std::uint64_t>& level) {
    std::size_t width = 1;
    elementwise<1>({axes(level.view)}, [&](const arrays::Run<1>& r) {
        for (std::size_t i = 0; i < r.n; ++i) {
            const std::size_t w = arrays::code_text_length(arrays::load<std::uint64_t>(arrays::at(r, 0, i)));
            width = w > width ? w : width;
        }
    });
    return width;
}

// MemoryError naming the sizes unless `bytes` can be had: what quadrel_numpy
// and quadrel_io call before they allocate (`what` names the things).
void require_memory_for(double bytes, frame::Bytes what, std::uint64_t count) {
    const std::string name(reinterpret_cast<const char*>(what.data), what.size);
    require_memory(bytes, name.c_str(), count);
}

PyMethodDef functions[] = {
    def<"cell_bounds(code, level, min_lng, min_lat, max_lng, max_lat)", "", cell_bounds>(),
    def<"cell_centers(code, level, lng, lat)", "", cell_centers>(),
    def<"cell_area(code, level, out)", "", cell_area>(),
    def<"coarsen(code, level, out)", "", coarsen>(),
    def<"neighbors(code, level, k, out)", "", neighbors>(),
    def<"from_string(text, out)", "", from_string>(),
    def<"text_width(level)", "", text_width>(),
    def<"require_memory(bytes, what, count)", "", require_memory_for>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* cell_array_functions() noexcept { return functions; }

}  // namespace quadrel
