// The batch entry: each image exactly as score_image scores it alone, on any
// number of threads, with threads that fail to start, and with a report of
// each failure kept rather than written.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/score_batch.hpp"
#include "pool/thread_start.hpp"
#include "runtime/failure.hpp"

namespace kiv {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Images side by side, as the batch call takes them.
struct Batch {
    // Each detection takes four floats, so box row r starts at float 4*r.
    std::vector<float> boxes;  // rows of four
    std::vector<float> probabilities;
    // Prefix offsets that start at 0. Image i's probabilities are prob_offsets[i] up to
    // prob_offsets[i+1].
    std::vector<std::int64_t> prob_offsets{0};
    std::vector<float> uncertainty;
    std::vector<std::int64_t> scales;
    // Also prefix offsets, but over rows: image i owns rows offsets[i] up to offsets[i+1]. This
    // vector has one more entry than there are images.
    std::vector<std::int64_t> offsets{0};

    // n detections of `classes` probabilities each, in clusters, some
    // images broken: a NaN among the probabilities, or a NaN uncertainty
    // with several scales.
    void add_image(std::mt19937& rng, std::size_t n, std::size_t classes) {
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        // Both flags are drawn before any row, so a given seed always produces the same batch.
        const bool nan_probability = classes >= 2 && n > 0 && rng() % 7 == 0;
        const bool nan_uncertainty = n > 0 && rng() % 9 == 0;
        for (std::size_t r = 0; r < n; ++r) {
            // x falls in one of five columns 40 apart, and each box is 20 wide. Column 2, for
            // example, spans roughly 80 to 104, while column 3 starts at 120. Boxes in the same
            // column overlap and form a cluster; boxes in different columns never touch.
            const float x = 40.0f * static_cast<float>(rng() % 5) + unit(rng) * 4.0f;
            const float y = unit(rng) * 4.0f;
            boxes.insert(boxes.end(), {x, y, x + 20.0f, y + 20.0f});
            for (std::size_t c = 0; c < classes; ++c) probabilities.push_back(unit(rng));
            uncertainty.push_back(unit(rng));
            scales.push_back(static_cast<std::int64_t>(rng() % 3));
        }
        // This overwrites the last probability of the image just added. Because n > 0, that value
        // belongs to this image.
        if (nan_probability) probabilities[probabilities.size() - 1] = kNaN;
        if (nan_uncertainty) uncertainty.back() = kNaN;
        offsets.push_back(static_cast<std::int64_t>(scales.size()));
        prob_offsets.push_back(static_cast<std::int64_t>(probabilities.size()));
    }

    ImageBatchView view() const {
        ImageBatchView batch;
        // The View2 arguments are the data, the rows, 4 columns, a 16-byte row stride and a 4-byte
        // element stride.
        batch.box_rows = View2<float>{reinterpret_cast<const char*>(boxes.data()), boxes.size() / 4,
                                      4, 4 * sizeof(float), sizeof(float)};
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

Batch random_batch(unsigned seed, std::size_t images) {
    std::mt19937 rng(seed);
    Batch batch;
    // Each image gets 0 to 39 detections with 1 to 4 classes, so some images are empty.
    for (std::size_t i = 0; i < images; ++i) batch.add_image(rng, rng() % 40, 1 + rng() % 4);
    return batch;
}

// score_image on image i alone: its score bits, or its failure's message.
std::string alone(const Batch& batch, std::size_t i, const Thresholds& thresholds) {
    const auto a = static_cast<std::size_t>(batch.offsets[i]);
    const auto b = static_cast<std::size_t>(batch.offsets[i + 1]);
    const auto p = static_cast<std::size_t>(batch.prob_offsets[i]);
    // The class count is the image's probability span divided by its rows. For example, 9 values
    // over 3 rows gives 3 classes. An empty image gets 0, which avoids dividing by zero.
    const std::size_t width =
        b == a ? 0 : (batch.prob_offsets[i + 1] - batch.prob_offsets[i]) / (b - a);
    const View2<float> boxes{reinterpret_cast<const char*>(batch.boxes.data() + 4 * a), b - a, 4,
                             4 * sizeof(float), sizeof(float)};
    const View2<float> probs{reinterpret_cast<const char*>(batch.probabilities.data() + p), b - a,
                             width, static_cast<std::ptrdiff_t>(width * sizeof(float)),
                             sizeof(float)};
    const View1<float> unc{reinterpret_cast<const char*>(batch.uncertainty.data() + a), b - a,
                           sizeof(float)};
    const View1<std::int64_t> scales{reinterpret_cast<const char*>(batch.scales.data() + a), b - a,
                                     sizeof(std::int64_t)};
    // This keeps the report of a failing score_image instead of writing it to stderr, so the check
    // at the top of the stderr capture still holds.
    CapturedReports quiet;
    try {
        // Comparing bit patterns instead of floats lets NaN scores compare equal to each other,
        // and keeps 0 and -0 apart.
        return std::to_string(
            std::bit_cast<std::uint32_t>(score_image(thresholds, boxes, probs, unc, scales)));
    } catch (const Failure& failure) {
        return failure.message();
    }
}

// The batch's outcome of each image, as `alone` puts it.
std::vector<std::string> together(const Batch& batch, const Thresholds& thresholds,
                                  std::size_t threads) {
    const std::size_t n = batch.offsets.size() - 1;
    std::vector<float> scores(n);
    BatchResults results;
    // score_batch writes each image's score through results.scores into `scores`, which is read
    // after the call.
    results.scores = scores;
    score_batch(thresholds, batch.view(), threads, results);
    std::vector<std::string> outcomes(n);
    for (std::size_t i = 0; i < n; ++i) {
        outcomes[i] = std::to_string(std::bit_cast<std::uint32_t>(scores[i]));
    }
    // Each failed image takes its failure message as its outcome, just as `alone` returns the
    // message it caught.
    for (const ImageFailure& failure : results.failures) {
        EXPECT_EQ(std::string(failure.type), "PanicException");
        EXPECT_NE(failure.report.find("panicked at"), std::string::npos);
        outcomes[failure.image] = failure.message;
    }
    return outcomes;
}

class BatchThreads : public testing::TestWithParam<std::size_t> {};

TEST_P(BatchThreads, ScoresEveryImageAsScoreImageDoes) {
    // Enough rows that every thread asked for is started.
    const Batch batch = random_batch(GetParam(), 2000);
    const Thresholds thresholds{0.5f, 0.3f};
    std::vector<std::string> expected;
    for (std::size_t i = 0; i + 1 < batch.offsets.size(); ++i) {
        expected.push_back(alone(batch, i, thresholds));
    }
    testing::internal::CaptureStderr();
    const std::vector<std::string> got = together(batch, thresholds, GetParam());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // every report was kept
    EXPECT_EQ(got, expected);
    // batch_threads must give at least the requested count, which confirms that the comparison
    // above really ran on that many threads.
    EXPECT_GT(batch_threads(batch.view(), GetParam()), GetParam() - 1);
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchThreads, testing::Values(1, 2, 3, 4, 7));

// This starter refuses every thread with EAGAIN, as a system out of threads would.
int never_starts(pool::ThreadEntry, void*) { return EAGAIN; }

TEST(BatchThreads, ThreadsThatCannotStartLeaveTheirShareToTheCaller) {
    const Batch batch = random_batch(11, 2000);
    const Thresholds thresholds{0.5f, 0.3f};
    // The expected outcomes come from a single thread, before the failing starter is installed.
    const std::vector<std::string> expected = together(batch, thresholds, 1);
    pool::set_thread_starter(&never_starts);
    const std::vector<std::string> got = together(batch, thresholds, 4);
    // The real starter is restored before the check. An EXPECT failure does not return early, so
    // later tests always get working threads.
    pool::set_thread_starter(&pool::start_detached_thread);
    EXPECT_EQ(got, expected);
}

TEST(BatchReasons, ObjectsAndLargestObjectScore) {
    // Image 0: two objects (0.5 and 0.25 at two scales); image 1: none;
    // image 2: fails on a NaN sum among two scales.
    Batch batch;
    // Image 0 holds rows 0 to 2. Rows 0 and 1 are the same box on scales 1 and 2, and row 2 lies
    // apart. Image 2 holds two identical unit boxes on scales 1 and 2, one of them with a NaN
    // uncertainty. Each row has one class, so prob_offsets equals offsets.
    batch.boxes = {0, 0, 10, 10, 0, 0, 10, 10, 50, 50, 60, 60, 0, 0, 1, 1, 0, 0, 1, 1};
    batch.probabilities = {1, 1, 1, 1, 1};
    batch.uncertainty = {0.25f, 0.25f, 0.25f, kNaN, 0.5f};
    batch.scales = {1, 2, 1, 1, 2};
    batch.offsets = {0, 3, 3, 5};
    batch.prob_offsets = {0, 3, 3, 5};
    std::vector<float> scores(3), largest(3);
    std::vector<std::int64_t> objects(3);
    // Aggregate order: scores, objects, largest, then the failure list, which starts empty.
    BatchResults results{scores, objects, largest, {}};
    score_batch(Thresholds{0.5f, 0.0f}, batch.view(), 2, results);
    EXPECT_EQ(objects, (std::vector<std::int64_t>{2, 0, 0}));
    EXPECT_EQ(largest[0], 0.25f);
    EXPECT_EQ(scores[0], 0.5f);
    // Image 1 has no object, and image 2 failed, so both leave NaN in largest.
    EXPECT_TRUE(std::isnan(largest[1]) && std::isnan(largest[2]) && std::isnan(scores[2]));
    ASSERT_EQ(results.failures.size(), 1u);
    EXPECT_EQ(results.failures[0].image, 2u);
}

struct LayoutCase {
    const char* name;
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> prob_offsets;
    // The fault is matched as a prefix: rfind with position 0 finds it only at the very start.
    const char* fault;  // the start of the fault, or "" for none
};

class BatchLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(BatchLayout, FaultsAreFoundBeforeAnyValueIsRead) {
    const LayoutCase& c = GetParam();
    // Zero images gives empty vectors with offsets {0}. The arrays are then sized for 4 rows and 8
    // probabilities, which each case's offsets must match.
    Batch batch = random_batch(3, 0);
    batch.boxes.assign(4 * 4, 0.0f);
    batch.probabilities.assign(8, 0.5f);
    batch.uncertainty.assign(4, 0.5f);
    batch.scales.assign(4, 0);
    batch.offsets = c.offsets;
    batch.prob_offsets = c.prob_offsets;
    const std::optional<std::string> fault = batch_layout_fault(batch.view());
    if (*c.fault == '\0') {
        // gtest evaluates the streamed message only when the expectation fails, so *fault is read
        // only when a fault is present.
        EXPECT_FALSE(fault.has_value()) << *fault;
    } else {
        ASSERT_TRUE(fault.has_value());
        EXPECT_EQ(fault->rfind(c.fault, 0), 0u) << *fault;
    }
}

// Sound: image 0 has 1 row and 2 values, image 1 is empty, and image 2 has 3 rows and 6 values.
// ShortOfRows ends at 3 of 4 rows. UnevenRows puts 3 values on 2 rows. ValuesForNoRows puts 2
// values on 0 rows. OffsetCounts gives offsets 2 entries but prob_offsets 3.
INSTANTIATE_TEST_SUITE_P(
    Batch, BatchLayout,
    testing::Values(LayoutCase{"Sound", {0, 1, 1, 4}, {0, 2, 2, 8}, ""},
                    LayoutCase{"Empty", {}, {}, "offsets must hold"},
                    LayoutCase{"ShortOfRows", {0, 3}, {0, 8}, "offsets must run from 0"},
                    LayoutCase{"Falling", {0, 3, 2, 4}, {0, 6, 4, 8}, "offsets must not fall"},
                    LayoutCase{
                        "ProbabilitiesFalling", {0, 2, 4}, {0, 10, 8}, "prob_offsets must not"},
                    LayoutCase{"HugeOffset", {0, INT64_MAX, 4}, {0, 2, 8}, "offsets must not fall"},
                    LayoutCase{"UnevenRows", {0, 2, 4}, {0, 3, 8}, "image 0: 3 class"},
                    LayoutCase{"ValuesForNoRows", {0, 0, 4}, {0, 2, 8}, "image 0: 2 class"},
                    LayoutCase{"OffsetCounts", {0, 4}, {0, 4, 8}, "prob_offsets must hold"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Only the innermost live capture receives a failure's report, and take empties what it returns.
// After the inner scope ends, reports reach the outer capture again.
TEST(CapturedReports, KeepTheReportsOfTheirThreadInnermostFirst) {
    CapturedReports outer;
    {
        CapturedReports inner;
        EXPECT_THROW(fail("inner failure"), Failure);
        EXPECT_NE(inner.take().find("inner failure\n"), std::string::npos);
    }
    EXPECT_THROW(fail("outer failure"), Failure);
    const std::string kept = outer.take();
    EXPECT_NE(kept.find("outer failure\n"), std::string::npos);
    EXPECT_EQ(kept.find("inner failure"), std::string::npos);
    EXPECT_EQ(outer.take(), "");
}

}  // namespace
}  // namespace kiv
