// Grouping's way for images of up to a few hundred detections: the objects
// made so far, in creation order, each with the box enclosing its members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/bounds_quad.hpp"
#include "engine/group_list.hpp"
#include "engine/match_shares.hpp"
#include "engine/member_quad.hpp"
#include "engine/pairwise_distance.hpp"

namespace kiv {

// A detection walks the objects in creation order, four at a time, and rules
// most of them out by their enclosing boxes (bounds_may_match); only the
// members of the objects left are tested, four at a time (quad_may_match),
// and only the members those tests leave get an exact similarity. Nothing is
// set up per box and nothing is sized by the image's extent, so a call costs
// what its objects and overlaps cost. The walk grows with the number of
// objects, which is why the grid takes over once walks grow long.
//
// Only objects that can ever be joined are entered: those started by a box
// that may be similar to something.
class ObjectScan {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    // Detections are looked at in windows of kWindow. Once a window in the
    // first half of the image has made more than kTestsPerDetection tests
    // (quads of either kind, and exact similarities) per detection, the walks
    // cost about what the grid's searches would, and group() stops: handing
    // over costs the grid's set-up for every box and an insertion for every
    // member placed, which only a long enough rest of the image repays.
    static constexpr std::uint32_t kWindow = 32;
    static constexpr std::size_t kTestsPerDetection = 24;

    // Groups detections from 0 on into `groups` (empty on entry) by the
    // first-match rule, for a threshold above 0 and at most 1, for as long as
    // the walks stay cheap; returns how many it placed. `boxes` and `areas`
    // are grouping's and must outlive the call.
    std::uint32_t group(const Box* boxes, const double* areas, std::uint32_t n, float threshold,
                        GroupList& groups);

    // The same, never stopping: for tests that hold both ways to one answer.
    void group_all(const Box* boxes, const double* areas, std::uint32_t n, float threshold,
                   GroupList& groups);

    // Calls visit(buffer) for each of its growable buffers.
    template <typename Visit>
    void for_each_buffer(Visit&& visit) {
        visit(objects_);
        visit(members_);
        visit(older_);
    }

private:
    // Four objects side by side.
    struct alignas(16) ObjectQuad {
        BoundsQuad bounds;
        std::uint32_t newest[4] = {kNone, kNone, kNone, kNone};  // member quad last added to
        std::uint32_t object[4] = {};                            // index in the group list
        std::uint32_t filled[4] = {};                            // lanes used of the newest
    };

    template <bool kStops>
    std::uint32_t place_all(const Box* boxes, const double* areas, std::uint32_t n,
                            float threshold, GroupList& groups);

    std::vector<ObjectQuad> objects_;   // entry e in lane e % 4 of quad e / 4
    std::vector<MemberQuad> members_;   // every entry's members, four to a quad
    std::vector<std::uint32_t> older_;  // per member quad: the entry's one before, or kNone
};

}  // namespace kiv
