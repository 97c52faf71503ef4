// The boxes enclosing four objects' members side by side, and the test that
// rules most objects out for a query before any of their members is looked at.
#pragma once

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/match_shares.hpp"
#include "engine/pairwise_distance.hpp"

namespace kiv {

// Lanes not yet used hold a box inverted on both axes: it overlaps nothing.
struct alignas(16) BoundsQuad {
    float c0[4] = {INFINITY, INFINITY, INFINITY, INFINITY};
    float c1[4] = {INFINITY, INFINITY, INFINITY, INFINITY};
    float c2[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
    float c3[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};

    void set(int lane, const Box& box) {
        c0[lane] = box.c0;
        c1[lane] = box.c1;
        c2[lane] = box.c2;
        c3[lane] = box.c3;
    }
    // Grows lane `lane` to enclose `box` too. Boxes that can match have no
    // NaN edge, so std::min and std::max select as the comparisons read.
    void add(int lane, const Box& box) {
        c0[lane] = std::min(c0[lane], box.c0);
        c1[lane] = std::min(c1[lane], box.c1);
        c2[lane] = std::max(c2[lane], box.c2);
        c3[lane] = std::max(c3[lane], box.c3);
    }
};

// What the test needs of a query, worked out once per query.
struct BoundsQuery {
    Box box;
    float share_of_area;  // single_of_sum times the query's area
    float across;         // the least overlap along c0-c2 a match leaves, never below 0
    float along;          // the same along c1-c3
};

// The shares as in match_shares: a match needs an intersection of at least
// single_of_sum times the sum of both areas, so at least that share of the
// query's area; and along each axis an overlap of at least single_of_extent
// times either extent and single_of_sum times their sum, so at least both
// shares of the query's own extent. Products that are NaN (a zero share of an
// infinite extent) rule nothing out.
inline BoundsQuery bounds_query(const Box& box, double area, const MatchShares& shares) {
    const float width = box.c2 - box.c0;
    const float height = box.c3 - box.c1;
    const auto least = [&](float extent) {
        const float by_share = shares.single_of_extent * extent;
        const float by_sum = shares.single_of_sum * extent;
        float overlap = 0.0f;
        if (by_share > overlap) overlap = by_share;
        if (by_sum > overlap) overlap = by_sum;
        return overlap;
    };
    return BoundsQuery{box, shares.single_of_sum * static_cast<float>(area), least(width),
                       least(height)};
}

// bounds_may_match one lane at a time: exactly what the SSE2 version does in
// each lane, and what machines without SSE2 run.
inline unsigned bounds_may_match_by_lane(const BoundsQuad& quad, const BoundsQuery& query) {
    unsigned lanes = 0;
    for (int lane = 0; lane < 4; ++lane) {
        const float left = query.box.c0 > quad.c0[lane] ? query.box.c0 : quad.c0[lane];
        const float right = query.box.c2 < quad.c2[lane] ? query.box.c2 : quad.c2[lane];
        const float top = query.box.c1 > quad.c1[lane] ? query.box.c1 : quad.c1[lane];
        const float bottom = query.box.c3 < quad.c3[lane] ? query.box.c3 : quad.c3[lane];
        const float height = bottom - top;
        const float width = right - left;
        const float most = height * width;
        const bool fails =
            width < query.across || height < query.along || most < query.share_of_area;
        lanes |= static_cast<unsigned>(!fails) << lane;
    }
    return lanes;
}

// One bit per lane (bit k for lane k) whose object may hold a member similar
// to the query.
//
// An enclosing box bounds every member's overlap with the query: each edge
// difference, its rounding and the rounded product can only grow when a
// member's edges are replaced by the enclosing ones. So where the query's
// overlap with the enclosing box falls short of what any match needs of the
// query alone (see bounds_query), it falls short for every member. Boxes
// apart along an axis have a negative overlap there and fail.
inline unsigned bounds_may_match(const BoundsQuad& quad, const BoundsQuery& query) {
#if defined(__SSE2__)
    // maxps and minps select as the conditionals of the scalar version do.
    const __m128 left = _mm_max_ps(_mm_set1_ps(query.box.c0), _mm_load_ps(quad.c0));
    const __m128 right = _mm_min_ps(_mm_set1_ps(query.box.c2), _mm_load_ps(quad.c2));
    const __m128 top = _mm_max_ps(_mm_set1_ps(query.box.c1), _mm_load_ps(quad.c1));
    const __m128 bottom = _mm_min_ps(_mm_set1_ps(query.box.c3), _mm_load_ps(quad.c3));
    const __m128 height = _mm_sub_ps(bottom, top);
    const __m128 width = _mm_sub_ps(right, left);
    const __m128 most = _mm_mul_ps(height, width);
    const __m128 fails =
        _mm_or_ps(_mm_or_ps(_mm_cmplt_ps(width, _mm_set1_ps(query.across)),
                            _mm_cmplt_ps(height, _mm_set1_ps(query.along))),
                  _mm_cmplt_ps(most, _mm_set1_ps(query.share_of_area)));
    return static_cast<unsigned>(_mm_movemask_ps(fails)) ^ 0xFu;
#else
    return bounds_may_match_by_lane(quad, query);
#endif
}

}  // namespace kiv
