// The SSE2 tests that rule out four members or four objects at once, against
// the lane-by-lane versions that machines without SSE2 run: the same bits on
// the same inputs, odd values included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/bounds_quad.hpp"
#include "engine/member_quad.hpp"

namespace kiv {
namespace {

class OddFloats {
public:
    explicit OddFloats(std::uint64_t seed) : rng_(seed) {}

    float operator()() {
        static const float kOdd[] = {0.0f,
                                     -0.0f,
                                     1e-45f,
                                     -1e-45f,
                                     1e-38f,
                                     3.4e38f,
                                     -3.4e38f,
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::quiet_NaN()};
        if (rng_() % 8 == 0) return kOdd[rng_() % std::size(kOdd)];
        return std::uniform_real_distribution<float>(-20.0f, 20.0f)(rng_);
    }
    Box box() {
        // Mostly ordered boxes near one another, so that every test decides
        // some lanes either way.
        const float x = (*this)(), y = (*this)();
        return Box{x, y, x + std::abs((*this)()), y + std::abs((*this)())};
    }
    float share() {
        static const float kShares[] = {0.0f, 1e-7f, 0.25f, 0.333f, 0.5f, 0.999f};
        return kShares[rng_() % std::size(kShares)];
    }

private:
    std::mt19937_64 rng_;
};

TEST(QuadLanes, SseAndLaneByLaneGiveTheSameBits) {
    OddFloats odd(23);
    int decided_both_ways = 0;
    for (int trial = 0; trial < 200000; ++trial) {
        MemberQuad members;
        BoundsQuad bounds;
        for (int lane = 0; lane < 4; ++lane) {
            // Lanes left empty keep the boxes that overlap nothing.
            if (trial % 5 == 0 && lane == 3) break;
            const Box box = odd.box();
            members.set(lane, box, box_area(box));
            bounds.set(lane, box);
            if (trial % 2 == 0) bounds.add(lane, odd.box());
        }
        const Box query = odd.box();
        const QuadQuery quad = quad_query(query, box_area(query), odd.share());
        const MatchShares shares{0.0, 0.0, 0.0, odd.share(), odd.share()};
        const BoundsQuery enclosing = bounds_query(query, box_area(query), shares);
        const unsigned by_sse = quad_may_match(members, quad);
        ASSERT_EQ(by_sse, quad_may_match_by_lane(members, quad)) << "trial " << trial;
        ASSERT_EQ(bounds_may_match(bounds, enclosing), bounds_may_match_by_lane(bounds, enclosing))
            << "trial " << trial;
        decided_both_ways += by_sse != 0 && by_sse != 0xF;
    }
    EXPECT_GT(decided_both_ways, 1000);
}

}  // namespace
}  // namespace kiv
