// The eight codec functions of `quadrel`: documentation texts and the
// function table. The work is done by the codec itself.
#include "binding/code_text.hpp"
#include "binding/bindings.hpp"

namespace quadrel {
namespace {

using frame::def;

// The texts are constexpr because def takes each one as a template argument, so none can be built
// at run time.
constexpr frame::fixed_string GET_CODE_DOC =
    "将十进制经纬度获取 mortix 值\n二维莫顿码\nMagicbits masks (2D encode)\n# 参数\n"
    "- `x`: 经度\n- `y`: 纬度\n- `precision`: 精度,取值范围 [1~32]";

constexpr frame::fixed_string DECODE_BY_MORTIX_DOC =
    "将 mortix 编码转为经纬度\n# 参数\n- `code`: mortix 编码\n# 返回\n"
    "- `(float, float)`: 返回经度和纬度的元组";

constexpr frame::fixed_string DEC2CODE_DOC =
    "将十进制经纬度值转为经纬度编码\n# 参数\n- `dec`: 经度或纬度编码\n"
    "- `precision`: 精度,取值范围 [1~32]";

// The sample numbers show the layout: 76.233 is 76 degrees, 13 minutes, 58.8 seconds, and (76 <<
// 23) + (13 << 17) + (58 << 11) + 1638 = 639358566. The last 11 bits count 1/2048 seconds; 0.8 *
// 2048 = 1638.4 is cut to 1638, so decoding gives slightly less than 76.233.
constexpr frame::fixed_string CODE2DEC_DOC =
    "\n将经纬度编码转为十进制经纬度值\n# 参数\n- `x`: 经度或纬度编码\n# Example\n"
    "```python\n"
    "from quadrel import code2dec, dec2code\n"
    "value = 76.233\n"
    "code = dec2code(value, 32)\n"
    "print(value)\n"
    "print(code)\n"
    "print(code2dec(code))\n"
    "```"
    "\n --------------------------------\n- 76.233\n- 639358566\n- 76.23299994574653";

// Bit i of the input moves to bit 2i: 0x261BD666 (639358566) becomes 0x0414014551141414, the value
// printed here.
constexpr frame::fixed_string SPLIT_BY_BITS_DOC =
    "将 32 位经纬度编码转为 64 位形式\n# 参数\n- `a`: 度分秒按位转换后的值\n# Examples\n"
    "```python\n"
    "from quadrel import dec2code, split_by_bits\n"
    "print(\"split_by_bits\", split_by_bits(dec2code(76.233, 32)))\n"
    "```\n"
    "split_by_bits 293861272910566420";

constexpr frame::fixed_string TO_STRING_DOC =
    "将 mortix 转为文本形式\n# 参数\n- `code`: mortix 编码\n- `level`: 精度等级, 取值范围 [1~32]";

// In the sample, longitude holds the even bits and latitude the odd ones: the spread form of
// 639358566 plus twice that of 231900774 is 339638376531246140.
constexpr frame::fixed_string UN_MAGIC_BITS_DOC =
    " 根据 mortix 分离出经度和纬度的编码\n# 参数\n- `m`: mortix 值\n# Examples\n"
    "```python\n"
    "from quadrel import code2dec, un_magic_bits\n"
    "lng, lat = un_magic_bits(339638376531246140)\n"
    "print(f\"- Longitude: {lng}, Latitude: {lat}\")\n"
    "print(f\"- Longitude: {code2dec(lng)}, Latitude: {code2dec(lat)}\")\n"
    "```"
    "\n--------------------------------------------------\n"
    "- Longitude: 639358566, Latitude: 231900774\n"
    "- Longitude: 76.23299994574653, Latitude: 27.68799994574653\n";

constexpr frame::fixed_string MERGE_BY_BITS_DOC =
    "\n 从 mortix 值分离其中的单个 32 位编码\n# 参数\n- `m`: mortix 值\n";

// The all-null last entry ends the table, so new functions go before it.
PyMethodDef functions[] = {
    def<"get_code(lng, lat, precision)", GET_CODE_DOC, codec::grid_encode>(),
    def<"decode_by_mortix(code)", DECODE_BY_MORTIX_DOC, codec::grid_decode>(),
    def<"dec2code(dec, precision)", DEC2CODE_DOC, codec::axis_encode>(),
    def<"code2dec(x)", CODE2DEC_DOC, codec::axis_decode>(),
    def<"split_by_bits(a)", SPLIT_BY_BITS_DOC, codec::spread>(),
    def<"to_string(code, level)", TO_STRING_DOC, codec::code_text>(),
    def<"un_magic_bits(m)", UN_MAGIC_BITS_DOC, codec::grid_split>(),
    def<"merge_by_bits(m)", MERGE_BY_BITS_DOC, codec::gather>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Python's function objects keep pointers to these entries, so the table must have static storage.
PyMethodDef* codec_functions() noexcept { return functions; }

}  // namespace quadrel
