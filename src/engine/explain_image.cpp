#include "engine/explain_image.hpp"

#include <algorithm>
#include <limits>

#include "engine/filter_by_score.hpp"

namespace kiv {
namespace {

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// Reads the stages' own results: the group list for the members, the stored
// per-scale sums for each object's score and scale. Nothing is summed or
// compared here that decides a score.
class ReasonsReader final : public FindingsReader {
public:
    explicit ReasonsReader(ImageReasons& reasons) : reasons_(reasons) {}

    void read(const ImageFindings& found) override {
        const std::size_t slots = found.table.size();
        const std::size_t detections = found.groups.detection_count();

        // Where each scale is first met among the effective rows, which keep
        // the image's row order.
        std::vector<std::size_t> first_row(slots, kNever);
        for (std::size_t d = detections; d-- > 0;) first_row[found.slot_of[d]] = d;

        // An object's stored sums are those of the buckets it has members in,
        // in the order its members first open them; every other slot sums
        // to +0.0.
        std::vector<float> slot_sum(slots);
        std::vector<std::uint8_t> opened(slots);
        reasons_.score = found.score;
        reasons_.objects.resize(found.groups.object_count());
        for (std::size_t o = 0; o < found.groups.object_count(); ++o) {
            ObjectReasons& object = reasons_.objects[o];
            object.score = found.object_scores[o];
            std::fill(slot_sum.begin(), slot_sum.end(), +0.0f);
            std::fill(opened.begin(), opened.end(), std::uint8_t{0});
            std::size_t stored = found.sums.begin[o];
            for (std::uint32_t m = found.groups.first[o]; m != GroupList::kEnd;
                 m = found.groups.next[m]) {
                object.members.push_back(m);
                const std::size_t slot = found.slot_of[m];
                if (!opened[slot]) {
                    opened[slot] = 1;
                    slot_sum[slot] = found.sums.sums[stored++];
                }
            }
            object.scale = winning_scale(found, slot_sum, first_row, object.score);
        }
    }

private:
    // The first-met scale among those whose sum is the score. With one scale
    // there is nothing to choose, even for a NaN score.
    static std::int64_t winning_scale(const ImageFindings& found,
                                      const std::vector<float>& slot_sum,
                                      const std::vector<std::size_t>& first_row, float score) {
        std::size_t best = 0;
        bool matched = false;
        for (std::size_t slot = 0; slot < slot_sum.size(); ++slot) {
            if (slot_sum[slot] == score && (!matched || first_row[slot] < first_row[best])) {
                best = slot;
                matched = true;
            }
        }
        return found.table.distinct[best];
    }

    ImageReasons& reasons_;
};

}  // namespace

ImageReasons explain_image(const Thresholds& thresholds, const View2<float>& bounding_boxes,
                           const View2<float>& class_probabilities,
                           const View1<float>& uncertainty_scores,
                           const View1<std::int64_t>& scales) {
    ImageReasons reasons;
    ReasonsReader reader(reasons);
    score_image(thresholds, bounding_boxes, class_probabilities, uncertainty_scores, scales,
                reader);

    // The scoring succeeded, so every row's confidence can be taken again;
    // kept rows ascend, so effective index r is the r-th kept row.
    std::vector<std::size_t> kept;
    if (thresholds.score_threshold == 0.0f) {
        for (std::size_t r = 0; r < bounding_boxes.rows; ++r) kept.push_back(r);
    } else {
        for (std::size_t r = 0; r < class_probabilities.rows; ++r) {
            if (row_max(class_probabilities, r) >= thresholds.score_threshold) {
                kept.push_back(r);
            } else {
                reasons.dropped.push_back(r);
            }
        }
    }
    for (ObjectReasons& object : reasons.objects) {
        for (std::size_t& member : object.members) member = kept[member];
    }
    return reasons;
}

}  // namespace kiv
