// The Python class QuadrelCell: its constructor, attributes and methods,
// each declared once with its signature and documentation text.
#include "binding/bindings.hpp"
#include "binding/code_text.hpp"
#include "core/cell.hpp"

namespace quadrel {

namespace {

using frame::def;

// CPython reads this table up to the entry with a null name, so new attributes go before that last
// row.
PyGetSetDef attributes[] = {
    frame::member<"code", "", &Cell::code>(),
    frame::member<"level", "", &Cell::level>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The signature strings follow the `$self` convention for methods called on an instance;
// `from_coords` leaves it out because it makes a cell from coordinates alone.
PyMethodDef methods[] = {
    def<"QuadrelCell.from_coords(lng, lat, level)", "从经纬度创建Quadrel单元", cell_from_coords>(),
    def<"QuadrelCell.to_string_py($self)", "转换为字符串表示", cell_text>(),
    def<"QuadrelCell.parent($self)", "获取父级单元（降低一级精度）", parent>(),
    def<"QuadrelCell.children($self)", "获取子级单元（增加一级精度）", children>(),
    def<"QuadrelCell.is_ancestor_of($self, other)", "检查是否为另一个单元的祖先", is_ancestor_of>(),
    def<"QuadrelCell.is_descendant_of($self, other)", "检查是否为另一个单元的后代", is_descendant_of>(),
    def<"QuadrelCell.is_adjacent_to($self, other)", "检查两个单元是否相邻", is_adjacent_to>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* cell_class() noexcept {
    // Both tables have static storage because the type's descriptors keep pointing into them for
    // as long as the class lives.
    return frame::make_class<Cell, "QuadrelCell.__new__(code, level)", "", make_cell>(attributes, methods);
}

}  // namespace quadrel
