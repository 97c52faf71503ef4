// Many images side by side, each scored exactly as score_image scores it,
// spread over threads; one failing image leaves the others alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/array_view.hpp"
#include "engine/engine.hpp"

namespace kiv {

// Image i is rows offsets[i] to offsets[i + 1] of the boxes, uncertainty
// values and scales; its class probabilities are the values
// prob_offsets[i] to prob_offsets[i + 1], rows of one width one after another.
struct ImageBatchView {
    // The boxes as rows of R x C values; or, with `box_columns_given`, as the
    // four columns x_min, y_min, x_max, y_max of R values each.
    View2<float> box_rows;
    bool box_columns_given = false;
    View1<float> box_columns[4];
    View1<float> probabilities;
    std::span<const std::int64_t> prob_offsets;
    View1<float> uncertainty;
    View1<std::int64_t> scales;
    std::span<const std::int64_t> offsets;

    std::size_t row_count() const {
        return box_columns_given ? box_columns[0].length : box_rows.rows;
    }
    std::size_t image_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// What keeps `batch` from being a batch of images, in words for the caller,
// or nothing. score_batch reads no element outside the arrays of a batch
// without a fault.
std::optional<std::string> batch_layout_fault(const ImageBatchView& batch);

// An image that could not be scored: the Python exception KIV.run raises
// for it, by type name and message, and the report it writes.
struct ImageFailure {
    std::size_t image;
    const char* type;
    std::string message;
    std::string report;
};

// Where the results go, one entry per image; `objects` and `largest_object`
// are left empty when they are not wanted.
struct BatchResults {
    // The image score; NaN where the image failed.
    std::span<float> scores;
    // The number of objects; 0 where the image failed.
    std::span<std::int64_t> objects;
    // The largest object score: NaN where the image failed or has no object,
    // and where an object score is NaN.
    std::span<float> largest_object;
    // In image order.
    std::vector<ImageFailure> failures;
};

// A thread is started only for this many rows of a batch: images of a few
// detections score in a fraction of a microsecond each, and starting a
// thread costs tens of microseconds.
inline constexpr std::size_t kRowsPerThread = 4096;

// The threads a batch is spread over: at most `threads`, one per image and
// one per `rows_per_thread` rows.
std::size_t batch_threads(const ImageBatchView& batch, std::size_t threads,
                          std::size_t rows_per_thread = kRowsPerThread);

// Scores every image of a batch without a layout fault. The results are the
// same for any thread count. Throws only when the batch as a whole cannot go
// on (memory for its own bookkeeping).
void score_batch(const Thresholds& thresholds, const ImageBatchView& batch, std::size_t threads,
                 BatchResults& results, std::size_t rows_per_thread = kRowsPerThread);

}  // namespace kiv
