// Why one image scored as it did: its objects, their scores and scales, and
// the detections the score filter dropped, all from the scoring itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/array_view.hpp"
#include "engine/engine.hpp"

namespace kiv {

// One object of an image.
struct ObjectReasons {
    // Its detections, as row numbers of the image's arrays, ascending.
    std::vector<std::size_t> members;
    // The largest of its per-scale sums.
    float score = 0.0f;
    // The scale of that sum; of equal sums, the scale met first in the
    // image's rows (a scale the object has no detection at sums to +0.0).
    std::int64_t scale = 0;
};

struct ImageReasons {
    // The image score: the object scores added left to right in float32
    // from +0.0, bit for bit.
    float score = 0.0f;
    // In the order the objects were formed.
    std::vector<ObjectReasons> objects;
    // Rows the score filter dropped, ascending.
    std::vector<std::size_t> dropped;
};

// Scores the image as score_image does and fails the same way; the four
// arrays have one row per detection each.
ImageReasons explain_image(const Thresholds& thresholds, const View2<float>& bounding_boxes,
                           const View2<float>& class_probabilities,
                           const View1<float>& uncertainty_scores,
                           const View1<std::int64_t>& scales);

}  // namespace kiv
