#include "engine/object_scan.hpp"

#include <bit>

namespace kiv {

std::uint32_t ObjectScan::group(const Box* boxes, const double* areas, std::uint32_t n,
                                float threshold, GroupList& groups) {
    return place_all<true>(boxes, areas, n, threshold, groups);
}

void ObjectScan::group_all(const Box* boxes, const double* areas, std::uint32_t n,
                           float threshold, GroupList& groups) {
    place_all<false>(boxes, areas, n, threshold, groups);
}

// One function for the whole walk: a detection's work is a few short loops,
// and calls between them would cost about as much as the loops.
template <bool kStops>
std::uint32_t ObjectScan::place_all(const Box* boxes, const double* areas, std::uint32_t n,
                                    float threshold, GroupList& groups) {
    const MatchShares shares = match_shares(threshold);
    objects_.clear();
    members_.clear();
    older_.clear();
    std::uint32_t entries = 0;
    std::size_t tests = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (kStops && i % kWindow == 0) {
            // Past half-way the rest is too short to repay the grid's set-up.
            if (tests > kTestsPerDetection * kWindow && 2 * std::size_t{i} <= n) return i;
            tests = 0;
        }
        const Box& box = boxes[i];
        const double area = areas[i];
        if (!may_be_similar(box, area)) {
            groups.start_object(i);
            continue;
        }
        const BoundsQuery bounds = bounds_query(box, area, shares);
        const QuadQuery quad = quad_query(box, area, shares.single_of_sum);

        // Lowest entry first: the first object with a similar member is the
        // answer, whichever of its members that is. Lanes without an object
        // fail the bounds test and have no members.
        ObjectQuad* found = nullptr;
        int found_lane = 0;
        ObjectQuad* const end = objects_.data() + objects_.size();
        for (ObjectQuad* objects = objects_.data(); objects != end; ++objects) {
            ++tests;
            for (unsigned lanes = bounds_may_match(objects->bounds, bounds); lanes != 0;
                 lanes &= lanes - 1) {
                const int lane = std::countr_zero(lanes);
                // Newest members first: where the object was seen last is
                // where the next detection of a drifting object overlaps it.
                for (std::uint32_t k = objects->newest[lane]; k != kNone; k = older_[k]) {
                    ++tests;
                    const MemberQuad& members = members_[k];
                    for (unsigned hits = quad_may_match(members, quad); hits != 0;
                         hits &= hits - 1) {
                        const int hit = std::countr_zero(hits);
                        ++tests;
                        const double distance =
                            pairwise_distance(box, area, members.box(hit), members.area[hit]);
                        if (similarity(distance) >= threshold) {
                            found = objects;
                            found_lane = lane;
                            goto placed;
                        }
                    }
                }
            }
        }
    placed:
        if (found == nullptr) {
            if (entries % 4 == 0) objects_.emplace_back();
            ObjectQuad& objects = objects_[entries / 4];
            const int lane = static_cast<int>(entries % 4);
            ++entries;
            objects.bounds.set(lane, box);
            objects.newest[lane] = static_cast<std::uint32_t>(members_.size());
            objects.object[lane] = static_cast<std::uint32_t>(groups.object_count());
            objects.filled[lane] = 1;
            members_.emplace_back().set(0, box, area);
            older_.push_back(kNone);
            groups.start_object(i);
            continue;
        }
        ObjectQuad& objects = *found;
        const int lane = found_lane;
        objects.bounds.add(lane, box);
        if (objects.filled[lane] == 4) {
            older_.push_back(objects.newest[lane]);
            objects.newest[lane] = static_cast<std::uint32_t>(members_.size());
            objects.filled[lane] = 0;
            members_.emplace_back();
        }
        members_[objects.newest[lane]].set(static_cast<int>(objects.filled[lane]++), box, area);
        groups.join(objects.object[lane], i);
    }
    return n;
}

}  // namespace kiv
