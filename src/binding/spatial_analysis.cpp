// The functions of the spatial_analysis module.
#include "binding/bindings.hpp"
#include "core/measures.hpp"

namespace quadrel {

namespace {

using frame::def;

// CPython reads entries up to the null name, so new functions go above that last row.
PyMethodDef functions[] = {
    def<"jaccard_similarity(region1, region2)", "计算两个区域的 Jaccard 相似度", jaccard_similarity>(),
    def<"overlap_ratio(region1, region2)", "计算两个区域的重叠率", overlap_ratio>(),
    def<"compactness(region)", "计算区域的紧密度（连通性度量）", compactness>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Hands out the static table itself, which must outlive the function objects pointing into it.
PyMethodDef* measure_functions() noexcept { return functions; }

}  // namespace quadrel
