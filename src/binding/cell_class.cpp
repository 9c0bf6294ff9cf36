// The Python class QuadrelCell: construction, the two attributes, and the
// methods, each declared once with its signature and documentation text.
#include "binding/code_text.hpp"
#include "binding/bindings.hpp"
#include "core/cell.hpp"

namespace quadrel {

namespace {

using frame::def;

Cell make(std::uint64_t code, std::uint64_t level) noexcept { return {code, level}; }

Cell from_coords(double lng, double lat, std::uint64_t level) noexcept {
    return {codec::grid_encode(lng, lat, level), level};
}

codec::CodeText to_string_py(const Cell& c) noexcept { return codec::code_text(c.code, c.level); }

std::optional<Cell> parent_of(const Cell& c) noexcept { return parent(c); }
std::vector<Cell> children_of(const Cell& c) { return children(c); }
bool ancestor(const Cell& c, const Cell& other) noexcept { return is_ancestor_of(c, other); }
bool descendant(const Cell& c, const Cell& other) noexcept { return is_descendant_of(c, other); }
bool adjacent(const Cell& c, const Cell& other) noexcept { return is_adjacent_to(c, other); }

std::uint64_t get_code(const Cell& c) noexcept { return c.code; }
void set_code(Cell& c, std::uint64_t v) noexcept { c.code = v; }
std::uint64_t get_level(const Cell& c) noexcept { return c.level; }
void set_level(Cell& c, std::uint64_t v) noexcept { c.level = v; }

PyGetSetDef attributes[] = {
    frame::attribute<"code", "", get_code, set_code>(),
    frame::attribute<"level", "", get_level, set_level>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    def<"QuadrelCell.from_coords(lng, lat, level)", "从经纬度创建Quadrel单元", from_coords>(),
    def<"QuadrelCell.to_string_py($self)", "转换为字符串表示", to_string_py>(),
    def<"QuadrelCell.parent($self)", "获取父级单元（降低一级精度）", parent_of>(),
    def<"QuadrelCell.children($self)", "获取子级单元（增加一级精度）", children_of>(),
    def<"QuadrelCell.is_ancestor_of($self, other)", "检查是否为另一个单元的祖先", ancestor>(),
    def<"QuadrelCell.is_descendant_of($self, other)", "检查是否为另一个单元的后代", descendant>(),
    def<"QuadrelCell.is_adjacent_to($self, other)", "检查两个单元是否相邻", adjacent>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* cell_class() noexcept {
    return frame::make_class<Cell, "QuadrelCell.__new__(code, level)", "", make>(attributes, methods);
}

}  // namespace quadrel
