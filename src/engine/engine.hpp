// The engine entry: one image's detections in, one image score out.
#pragma once

#include <cstdint>

#include "engine/array_view.hpp"
#include "engine/bucket_objects.hpp"
#include "engine/group_detections.hpp"
#include "engine/sum_buckets.hpp"

namespace kiv {

// The two thresholds of a scorer, as 32-bit floats, read only.
struct Thresholds {
    float iou_threshold;
    float score_threshold;
};

// Scores one image. Throws Failure (with its report already written) for
// every broken precondition, std::bad_alloc when memory runs out.
float score_image(const Thresholds& thresholds, const View2<float>& bounding_boxes,
                  const View2<float>& class_probabilities, const View1<float>& uncertainty_scores,
                  const View1<std::int64_t>& scales);

// What the stages built on the way to one image's score, in their own terms:
// the objects, every detection's scale slot, the per-scale sums and the
// object scores. It lives in storage that the next call on the thread
// reuses, so it is only read while it is handed out.
struct ImageFindings {
    const GroupList& groups;
    const ScaleTable& table;
    const std::vector<std::size_t>& slot_of;
    const ScaleSums& sums;
    const std::vector<float>& object_scores;
    float score;
};

// Shown the findings of each image that scores; a failing image shows none.
class FindingsReader {
public:
    virtual void read(const ImageFindings& findings) = 0;

protected:
    ~FindingsReader() = default;
};

// score_image, then `reader` reads what the stages found before the storage
// is given back. The score is the same bits either way.
float score_image(const Thresholds& thresholds, const View2<float>& bounding_boxes,
                  const View2<float>& class_probabilities, const View1<float>& uncertainty_scores,
                  const View1<std::int64_t>& scales, FindingsReader& reader);

}  // namespace kiv
