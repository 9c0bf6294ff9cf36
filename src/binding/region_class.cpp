// The Python class QuadrelRegion: construction, the two attributes, the
// queries and exports, and the set algebra, each declared once with its
// signature and documentation text.
#include "binding/bindings.hpp"
#include "binding/code_text.hpp"
#include "core/memory_budget.hpp"
#include "core/region.hpp"

namespace quadrel {

namespace {

using frame::def;

// Conversions between the frame's argument kinds and results and the core.

Region from_codes(frame::U64Sequence codes, std::uint64_t level) {
    if (codes.progression) return region_from_progression(codes.first, codes.step, codes.count, level, POLL);
    return region_from_codes(std::move(codes.values), level, POLL);
}

Region from_rectangle(double min_lng, double min_lat, double max_lng, double max_lat, std::uint64_t level) {
    return region_from_rectangle({min_lng, min_lat, max_lng, max_lat}, level, POLL);
}

Region from_polygon(frame::PointSequence points, std::uint64_t level) {
    return region_from_rectangle(bounding_box(points.values), level, POLL);
}

// What an export makes per code, as the interpreter's allocator hands it
// out (in 16-byte steps), for refusing exports that cannot fit before
// anything is allocated: a list slot; an int of up to 64 bits (48) and its
// set entry (16, more as a set table is never full); a tuple of two (64,
// with its collector header) holding two floats (32 each); a code text, an
// ASCII str of 40 bytes of header and the text with its terminator.
constexpr double LIST_SLOT = 8, INT_AND_SET_SLOT = 48 + 16, POINT = 64 + 2 * 32 + LIST_SLOT;

double code_text_bytes(std::uint64_t level) noexcept {
    const std::size_t bytes = 40 + codec::code_text_length(level) + 1;
    return static_cast<double>((bytes + 15) / 16 * 16);
}

auto to_strings(const Region& r) {
    require_export_fits(r.codes.size(), LIST_SLOT + code_text_bytes(r.level));
    return frame::list_of(r.codes, [level = r.level](std::uint64_t code) { return codec::code_text(code, level); });
}

auto to_coordinates(const Region& r) {
    require_export_fits(r.codes.size(), POINT);
    return frame::list_of(r.codes, codec::grid_decode);
}

auto get_codes(const Region& r) {
    require_export_fits(r.codes.size(), INT_AND_SET_SLOT);
    return frame::set_of(r.codes);
}

void set_codes(Region& r, frame::U64Set codes) { replace_codes(r, std::move(codes.values), POLL); }

PyGetSetDef attributes[] = {
    frame::attribute<"codes", "编码集合，使用 CodeSet 保持有序", get_codes, set_codes>(),
    frame::member<"level", "精度等级", &Region::level>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr frame::fixed_string INTERSECTION_DOC =
    "计算两个区域的交集\n\n# 参数\n* `other` - 另一个区域\n\n# 返回\n两个区域的交集";
constexpr frame::fixed_string UNION_DOC =
    "计算两个区域的并集\n\n# 参数\n* `other` - 另一个区域\n\n# 返回\n两个区域的并集";
constexpr frame::fixed_string DIFFERENCE_DOC =
    "计算两个区域的差集（self - other）\n\n# 参数\n* `other` - 要减去的区域\n\n# 返回\nself 中不在 other 中的部分";
constexpr frame::fixed_string SYMMETRIC_DIFFERENCE_DOC =
    "计算两个区域的对称差集（并集减去交集）\n\n# 参数\n* `other` - 另一个区域\n\n# 返回\n两个区域的对称差集";
constexpr frame::fixed_string COMPLEMENT_DOC =
    "计算区域在指定范围内的补集\n\n# 参数\n* `universe` - 全集区域\n\n# 返回\n当前区域在全集中的补集";
constexpr frame::fixed_string IS_SUBSET_DOC =
    "判断当前区域是否是另一个区域的子集\n\n# 参数\n* `other` - 另一个区域\n\n# 返回\n"
    "如果当前区域是 other 的子集则返回 true";
constexpr frame::fixed_string IS_SUPERSET_DOC =
    "判断当前区域是否是另一个区域的超集\n\n# 参数\n* `other` - 另一个区域\n\n# 返回\n"
    "如果当前区域是 other 的超集则返回 true";
constexpr frame::fixed_string INTERSECTS_DOC =
    "判断两个区域是否相交\n\n# 参数\n* `other` - 另一个区域\n\n# 返回\n如果两个区域有交集则返回 true";
constexpr frame::fixed_string IS_DISJOINT_DOC =
    "判断两个区域是否不相交\n\n# 参数\n* `other` - 另一个区域\n\n# 返回\n如果两个区域没有交集则返回 true";

PyMethodDef methods[] = {
    def<"QuadrelRegion.from_codes(codes, level)", "从编码向量创建区域", from_codes>(),
    def<"QuadrelRegion.from_rectangle(min_lng, min_lat, max_lng, max_lat, level)",
        "从矩形区域创建 Quadrel 编码集合", from_rectangle>(),
    def<"QuadrelRegion.from_polygon(points, level)", "从多边形创建 Quadrel 编码集合（简化版本，使用包围盒）",
        from_polygon>(),
    def<"QuadrelRegion.add_code($self, code)", "添加单个编码", add_code>(),
    def<"QuadrelRegion.add_point($self, lng, lat)", "添加经纬度点", add_point>(),
    def<"QuadrelRegion.contains($self, code)", "检查是否包含指定编码", contains>(),
    def<"QuadrelRegion.contains_point($self, lng, lat)", "检查是否包含指定点", contains_point>(),
    def<"QuadrelRegion.size($self)", "获取区域大小（编码数量）", size>(),
    def<"QuadrelRegion.is_empty($self)", "判断区域是否为空", is_empty>(),
    def<"QuadrelRegion.to_strings($self)", "获取区域的字符串表示", to_strings>(),
    def<"QuadrelRegion.to_coordinates($self)", "获取区域的经纬度点集合", to_coordinates>(),
    def<"QuadrelRegion.intersection($self, other)", INTERSECTION_DOC, intersection_of>(),
    def<"QuadrelRegion.union($self, other)", UNION_DOC, union_of>(),
    def<"QuadrelRegion.difference($self, other)", DIFFERENCE_DOC, difference_of>(),
    def<"QuadrelRegion.symmetric_difference($self, other)", SYMMETRIC_DIFFERENCE_DOC, symmetric_difference_of>(),
    def<"QuadrelRegion.complement($self, universe)", COMPLEMENT_DOC, complement_in>(),
    def<"QuadrelRegion.is_subset($self, other)", IS_SUBSET_DOC, is_subset_of>(),
    def<"QuadrelRegion.is_superset($self, other)", IS_SUPERSET_DOC, is_superset_of>(),
    def<"QuadrelRegion.intersects($self, other)", INTERSECTS_DOC, intersects_with>(),
    def<"QuadrelRegion.is_disjoint($self, other)", IS_DISJOINT_DOC, is_disjoint_from>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::size_t frame::native_memory<Region>::bytes(const Region& region) noexcept {
    return region.codes.memory_bytes();
}

PyTypeObject* region_class() noexcept {
    return frame::make_class<Region, "QuadrelRegion.__new__(level)", "Quadrel 编码的空间区域表示", empty_region>(
        attributes, methods);
}

}  // namespace quadrel
