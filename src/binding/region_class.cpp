// The Python class QuadrelRegion: construction, the two attributes, the
// queries and exports, and the set algebra, each declared once with its
// signature and documentation text.
#include "binding/code_text.hpp"
#include "binding/bindings.hpp"
#include "core/radix_sort.hpp"
#include "core/region.hpp"
#include "core/walk.hpp"

namespace quadrel {

namespace {

using frame::def;

// Exports poll for signals once per this many codes.
constexpr std::size_t POLL_EVERY = std::size_t{1} << 20;

Region make(std::uint64_t level) noexcept { return {CodeSet{}, level}; }

// Codes in any order: sorted here, where a long sort can poll for signals.
CodeSet code_set_of(std::vector<std::uint64_t>&& codes) {
    radix_sort(codes, frame::poll_signals);
    return CodeSet::from_values(std::move(codes));
}

Region from_codes(frame::U64Sequence codes, std::uint64_t level) {
    return {code_set_of(std::move(codes.values)), level};
}

Region from_rectangle(double min_lng, double min_lat, double max_lng, double max_lat, std::uint64_t level) {
    return {rectangle_walk({min_lng, min_lat, max_lng, max_lat}, level, frame::poll_signals), level};
}

Region from_polygon(frame::PointSequence points, std::uint64_t level) {
    return {rectangle_walk(bounding_box(points.values), level, frame::poll_signals), level};
}

void add_code(Region& r, std::uint64_t code) { r.codes.insert(code); }

void add_point(Region& r, double lng, double lat) { r.codes.insert(codec::grid_encode(lng, lat, r.level)); }

bool contains(const Region& r, std::uint64_t code) noexcept { return r.codes.contains(code); }

bool contains_point(const Region& r, double lng, double lat) noexcept {
    return r.codes.contains(codec::grid_encode(lng, lat, r.level));
}

std::uint64_t size(const Region& r) noexcept { return r.codes.size(); }

bool is_empty(const Region& r) noexcept { return r.codes.empty(); }

// A list of one new object per code, ascending; no partial list on failure.
template <class MakeItem>
PyObject* export_list(const Region& r, MakeItem make_item) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(r.codes.size()));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    try {
        r.codes.for_each_block([&](const std::uint64_t* codes, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k, ++i) {
                PyObject* item = make_item(codes[k]);
                if (!item) throw frame::PythonError{};
                PyList_SET_ITEM(list, i, item);
                if ((static_cast<std::size_t>(i) + 1) % POLL_EVERY == 0) frame::poll_signals();
            }
        });
    } catch (...) {
        Py_DECREF(list);  // the unfilled slots are NULL, which a list frees safely
        throw;
    }
    return list;
}

PyObject* to_strings(const Region& r) {
    const std::uint64_t level = r.level;
    return export_list(r, [level](std::uint64_t code) {
        return codec::to_python(codec::code_text(code, level));
    });
}

PyObject* to_coordinates(const Region& r) {
    return export_list(r, [](std::uint64_t code) { return frame::to_python(codec::grid_decode(code)); });
}

PyObject* get_codes(const Region& r) {
    PyObject* set = PySet_New(nullptr);
    if (!set) return nullptr;
    try {
        std::size_t done = 0;
        r.codes.for_each_block([&](const std::uint64_t* codes, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
                PyObject* item = PyLong_FromUnsignedLongLong(codes[k]);
                const int rc = item ? PySet_Add(set, item) : -1;
                Py_XDECREF(item);
                if (rc < 0) throw frame::PythonError{};
                if (++done % POLL_EVERY == 0) frame::poll_signals();
            }
        });
    } catch (...) {
        Py_DECREF(set);
        throw;
    }
    return set;
}

void set_codes(Region& r, frame::U64Set codes) { r.codes = code_set_of(std::move(codes.values)); }

std::uint64_t get_level(const Region& r) noexcept { return r.level; }

void set_level(Region& r, std::uint64_t level) noexcept { r.level = level; }

PyGetSetDef attributes[] = {
    frame::attribute<"codes", "编码集合，使用 CodeSet 保持有序", get_codes, set_codes>(),
    frame::attribute<"level", "精度等级", get_level, set_level>(),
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

PyTypeObject* region_class() noexcept {
    return frame::make_class<Region, "QuadrelRegion.__new__(level)", "Quadrel 编码的空间区域表示", make>(
        attributes, methods);
}

}  // namespace quadrel
