// The integer form of the sub-degree fields against the written steps, for
// every minute value (six decimals) an axis encode can meet below 2^32
// degrees; and a few whole encodes of known codes.

#include "check.hpp"
#include "core/codec.hpp"

using namespace quadrel::codec;


static void every_minute_value() {
    for (std::uint32_t M = 0; M <= 60000000u; ++M) {
        const SubDegree fast = sub_degree_exact(M);
        const SubDegree slow = sub_degree_by_steps(static_cast<double>(M));
        if (fast.min != slow.min || fast.sec != slow.sec || fast.frac != slow.frac) {
            std::printf("M = %u: exact (%u, %u, %u), by steps (%u, %u, %u)\n", M, fast.min, fast.sec,
                        fast.frac, slow.min, slow.sec, slow.frac);
            CHECK(false);
        }
    }
    ++check::passed;
}

static void known_codes() {
    CHECK(axis_encode(76.233, 32) == 639358566u);
    CHECK(axis_encode(27.688, 32) == 231900774u);
    CHECK(axis_encode(0.999999995, 32) == 7864320u);
    CHECK(axis_encode(0.99999999, 32) == 7854080u);
    CHECK(axis_encode(0.01638884722222222, 32) == 120832u);
    CHECK(axis_encode(0.016666625, 32) == 120832u);
    CHECK(axis_encode(300.5, 32) == 2520514560u);
    CHECK(axis_encode(1e10, 32) == 4294967295u);
    CHECK(axis_encode(4367743498.523847, 32) == 0xFFFFFEC9u);
    ++check::passed;
}

int main() {
    every_minute_value();
    known_codes();
    return check::finish();
}
