// The harness of a batch: fuzzed images, failing ones among them, scored in
// one call on 1 to 4 threads, each image against the literal rule bit for bit
// and message for message; with reasons asked for, each scored image's
// objects against its score.
//
// Bytes, in order: a header (bits 0-1: threads - 1; bit 2: reasons; bits
// 3-5: images - 1; bit 6: boxes as four columns rather than rows), then each
// image but the last as two bytes of length (little-endian, modulo what is
// left, plus one) and that many bytes of one scoring call as fuzz_case.cpp
// decodes it; the last image takes the rest. Every image keeps the rows all
// four of its arrays have (at most kMostRows), in row-major order; the boxes
// take the first image's width, cut or padded with zeros; the thresholds are
// the first image's.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "engine/explain_image.hpp"
#include "engine/score_batch.hpp"
#include "engine_outcome.hpp"
#include "fuzz_case.hpp"
#include "harness.hpp"
#include "literal_score.hpp"
#include "runtime/failure.hpp"

namespace kiv::fuzz {
namespace {

constexpr std::size_t kMostRows = 1024;

template <typename T>
Table<T> cut(const Table<T>& table, std::size_t rows, std::size_t cols) {
    Table<T> flat{rows, cols, false, {}};
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            flat.values.push_back(c < table.cols ? table.at(r, c) : T{});
        }
    }
    return flat;
}

// One image as the batch holds it, and as the literal rule is given it:
// row-major tables of exactly the batch's rows.
FuzzCase flatten(const FuzzCase& c, const Thresholds& thresholds, std::size_t box_cols) {
    const std::size_t rows = std::min(
        {c.boxes.rows, c.probabilities.rows, c.uncertainty.rows, c.scales.rows, kMostRows});
    FuzzCase flat;
    flat.thresholds = thresholds;
    flat.boxes = cut(c.boxes, rows, box_cols);
    flat.probabilities = cut(c.probabilities, rows, c.probabilities.cols);
    flat.uncertainty = cut(c.uncertainty, rows, 1);
    flat.scales = cut(c.scales, rows, 1);
    return flat;
}

// The images side by side, as the batch call takes them.
struct FlatBatch {
    std::vector<float> boxes;                     // rows of the batch's width
    std::vector<std::vector<float>> box_columns;  // or four columns
    std::vector<float> probabilities;
    std::vector<std::int64_t> prob_offsets{0};
    std::vector<float> uncertainty;
    std::vector<std::int64_t> scales;
    std::vector<std::int64_t> offsets{0};
    std::size_t box_cols = 0;

    void add(const FuzzCase& image) {
        boxes.insert(boxes.end(), image.boxes.values.begin(), image.boxes.values.end());
        probabilities.insert(probabilities.end(), image.probabilities.values.begin(),
                             image.probabilities.values.end());
        uncertainty.insert(uncertainty.end(), image.uncertainty.values.begin(),
                           image.uncertainty.values.end());
        scales.insert(scales.end(), image.scales.values.begin(), image.scales.values.end());
        offsets.push_back(static_cast<std::int64_t>(scales.size()));
        prob_offsets.push_back(static_cast<std::int64_t>(probabilities.size()));
    }

    ImageBatchView view(bool as_columns) {
        ImageBatchView batch;
        const std::size_t rows = scales.size();
        if (as_columns && box_cols == 4) {
            box_columns.assign(4, std::vector<float>(rows));
            for (std::size_t r = 0; r < rows; ++r) {
                for (std::size_t c = 0; c < 4; ++c) box_columns[c][r] = boxes[r * 4 + c];
            }
            for (std::size_t c = 0; c < 4; ++c) batch.box_columns[c] = view1(box_columns[c]);
            batch.box_columns_given = true;
        } else {
            batch.box_rows =
                View2<float>{reinterpret_cast<const char*>(boxes.data()), rows, box_cols,
                             static_cast<std::ptrdiff_t>(box_cols * sizeof(float)),
                             static_cast<std::ptrdiff_t>(sizeof(float))};
        }
        batch.probabilities = view1(probabilities);
        batch.prob_offsets = prob_offsets;
        batch.uncertainty = view1(uncertainty);
        batch.scales = view1(scales);
        batch.offsets = offsets;
        return batch;
    }

    template <typename T>
    static View1<T> view1(const std::vector<T>& values) {
        return View1<T>{reinterpret_cast<const char*>(values.data()), values.size(), sizeof(T)};
    }
};

// Bit for bit; any NaN equals any other (see same() in engine_outcome.hpp).
bool same_bits(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

[[noreturn]] void differ(std::size_t image, const std::string& what) {
    std::printf("image %zu of the batch: %s\n", image, what.c_str());
    std::fflush(stdout);
    std::abort();
}

// The image's objects against its score and the batch's reason columns.
void check_reasons(std::size_t i, const FuzzCase& image, float score, std::int64_t objects,
                   float largest) {
    const CaseViews views(image);
    const ImageReasons reasons = explain_image(image.thresholds, views.boxes, views.probabilities,
                                               views.uncertainty, views.scales);
    // The largest object score: NaN without objects, or with a NaN one.
    float total = +0.0f;
    float most = std::numeric_limits<float>::quiet_NaN();
    bool unordered = reasons.objects.empty();
    std::vector<int> seen(image.scales.rows, 0);
    for (std::size_t k = 0; k < reasons.objects.size(); ++k) {
        const float object = reasons.objects[k].score;
        total = total + object;
        unordered |= std::isnan(object);
        if (k == 0 || object > most) most = object;
        for (const std::size_t m : reasons.objects[k].members) ++seen[m];
    }
    if (unordered) most = std::numeric_limits<float>::quiet_NaN();
    for (const std::size_t d : reasons.dropped) ++seen[d];
    if (!same_bits(reasons.score, score) || !same_bits(total, score)) {
        differ(i, "the object scores do not add up to the image score");
    }
    if (static_cast<std::int64_t>(reasons.objects.size()) != objects) {
        differ(i, "the batch counts " + std::to_string(objects) + " objects, the reasons " +
                      std::to_string(reasons.objects.size()));
    }
    if (!same_bits(most, largest)) differ(i, "the largest object score differs");
    if (std::any_of(seen.begin(), seen.end(), [](int times) { return times != 1; })) {
        differ(i, "a detection is not in exactly one object or the dropped rows");
    }
}

}  // namespace

std::string check_input(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return "no images";
    const std::uint8_t* const data = bytes.data();
    const std::size_t size = bytes.size();
    const std::uint8_t header = data[0];
    const std::size_t threads = 1 + (header & 3u);
    const bool reasons = (header & 4u) != 0;
    const std::size_t count = 1 + ((header >> 3) & 7u);
    const bool as_columns = (header & 0x40u) != 0;

    std::vector<FuzzCase> images;
    std::size_t at = 1;
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t length = size - at;
        if (k + 1 < count && size - at >= 2) {
            const std::size_t coded = data[at] | std::size_t{data[at + 1]} << 8;
            at += 2;
            length = coded % (size - at + 1);
        }
        const FuzzCase decoded = decode_case({data + at, length});
        at += length;
        const Thresholds thresholds = images.empty() ? decoded.thresholds : images[0].thresholds;
        const std::size_t box_cols = images.empty() ? decoded.boxes.cols : images[0].boxes.cols;
        images.push_back(flatten(decoded, thresholds, box_cols));
    }

    FlatBatch batch;
    batch.box_cols = images[0].boxes.cols;
    for (const FuzzCase& image : images) batch.add(image);
    const std::size_t n = images.size();
    std::vector<float> scores(n), largest(n);
    std::vector<std::int64_t> objects(n);
    BatchResults results;
    results.scores = scores;
    if (reasons) {
        results.objects = objects;
        results.largest_object = largest;
    }
    score_batch(images[0].thresholds, batch.view(as_columns), threads, results, 1);

    std::vector<Outcome> got(n);
    for (std::size_t i = 0; i < n; ++i) got[i] = Outcome{false, scores[i], {}};
    for (const ImageFailure& failure : results.failures) {
        got[failure.image] = Outcome{true, 0.0f, failure.message};
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Outcome expected = literal_score(images[i]);
        if (!same(got[i], expected)) differ(i, "batch " + describe(got[i]) + ", rule " + describe(expected));
        if (reasons && !got[i].failed)
            check_reasons(i, images[i], scores[i], objects[i], largest[i]);
    }
    // Each image's outcome, with its objects and largest object where asked for.
    std::string line;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) line += "; ";
        line += describe(got[i]);
        if (reasons && !got[i].failed) {
            line += " objects " + std::to_string(objects[i]) + " largest " +
                    describe(Outcome{false, largest[i], {}});
        }
    }
    return line;
}

}  // namespace kiv::fuzz
