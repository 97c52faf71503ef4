#include "engine/score_batch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "pool/thread_start.hpp"
#include "runtime/failure.hpp"

namespace kiv {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Images are handed out in runs, so that threads take turns on the shared
// counter rarely, but in runs short enough that a thread whose images turned
// out dear leaves the rest to the others.
constexpr std::size_t kRunsPerThread = 64;
constexpr std::size_t kLongestRun = 1024;

// The largest object score; NaN with no object, and NaN as soon as one
// object score is NaN (the image score is NaN then too).
float largest_of(const std::vector<float>& object_scores) {
    float largest = kNaN;
    for (std::size_t k = 0; k < object_scores.size(); ++k) {
        const float x = object_scores[k];
        if (x != x) return x;
        if (k == 0 || x > largest) largest = x;
    }
    return largest;
}

// One thread's share of a batch: scores the images it is given, keeps their
// failures, and reads each image's reasons when they are wanted.
class BatchWorker final : public FindingsReader {
public:
    BatchWorker(const Thresholds& thresholds, const ImageBatchView& batch, BatchResults& results)
        : thresholds_(thresholds), batch_(batch), results_(results) {}

    // Runs on the worker's own thread, so that the failure reports of its
    // images are kept rather than written.
    void run(std::atomic<std::size_t>& next, std::size_t run_length) {
        CapturedReports reports;
        const std::size_t n = batch_.image_count();
        for (;;) {
            // Relaxed: the counter only hands out indices; the results reach
            // the caller through the wait for this thread.
            const std::size_t begin = next.fetch_add(run_length, std::memory_order_relaxed);
            if (begin >= n) return;
            const std::size_t end = std::min(n, begin + run_length);
            for (std::size_t i = begin; i < end; ++i) score(i, reports);
        }
    }

    std::vector<ImageFailure>& failures() { return failures_; }

    void read(const ImageFindings& found) override {
        results_.objects[image_] = static_cast<std::int64_t>(found.object_scores.size());
        results_.largest_object[image_] = largest_of(found.object_scores);
    }

private:
    void score(std::size_t i, CapturedReports& reports) {
        image_ = i;
        const auto first = static_cast<std::size_t>(batch_.offsets[i]);
        const std::size_t rows = static_cast<std::size_t>(batch_.offsets[i + 1]) - first;
        const View2<float> boxes = image_boxes(first, rows);
        const View2<float> probabilities = image_probabilities(i, rows);
        const View1<float> uncertainty = part(batch_.uncertainty, first, rows);
        const View1<std::int64_t> scales = part(batch_.scales, first, rows);
        const bool reasons = !results_.objects.empty();
        try {
            results_.scores[i] =
                reasons ? score_image(thresholds_, boxes, probabilities, uncertainty, scales, *this)
                        : score_image(thresholds_, boxes, probabilities, uncertainty, scales);
            return;
        } catch (const Failure& failure) {
            fail_image(i, "PanicException", failure.message(), reports);
        } catch (const std::bad_alloc&) {
            fail_image(i, "MemoryError", "", reports);
        } catch (const std::exception& error) {
            fail_image(i, "PanicException", error.what(), reports);
        }
    }

    void fail_image(std::size_t i, const char* type, std::string message,
                    CapturedReports& reports) {
        results_.scores[i] = kNaN;
        if (!results_.objects.empty()) {
            results_.objects[i] = 0;
            results_.largest_object[i] = kNaN;
        }
        failures_.push_back(ImageFailure{i, type, std::move(message), reports.take()});
    }

    View2<float> image_boxes(std::size_t first, std::size_t rows) {
        if (!batch_.box_columns_given) {
            const View2<float>& all = batch_.box_rows;
            return View2<float>{all.data + static_cast<std::ptrdiff_t>(first) * all.row_stride,
                                rows, all.cols, all.row_stride, all.col_stride};
        }
        // Four separate columns become rows of four here, one image at a time,
        // so the batch never needs a copy of all its boxes.
        box_rows_.resize(rows * 4);
        for (std::size_t c = 0; c < 4; ++c) {
            const View1<float> column = part(batch_.box_columns[c], first, rows);
            for (std::size_t r = 0; r < rows; ++r) box_rows_[r * 4 + c] = column[r];
        }
        return View2<float>{reinterpret_cast<const char*>(box_rows_.data()), rows, 4,
                            static_cast<std::ptrdiff_t>(4 * sizeof(float)),
                            static_cast<std::ptrdiff_t>(sizeof(float))};
    }

    View2<float> image_probabilities(std::size_t i, std::size_t rows) const {
        const auto first = static_cast<std::size_t>(batch_.prob_offsets[i]);
        const std::size_t values = static_cast<std::size_t>(batch_.prob_offsets[i + 1]) - first;
        const std::size_t width = rows == 0 ? 0 : values / rows;
        const View1<float>& all = batch_.probabilities;
        return View2<float>{all.data + static_cast<std::ptrdiff_t>(first) * all.stride, rows, width,
                            static_cast<std::ptrdiff_t>(width) * all.stride, all.stride};
    }

    template <typename T>
    static View1<T> part(const View1<T>& all, std::size_t first, std::size_t length) {
        return View1<T>{all.data + static_cast<std::ptrdiff_t>(first) * all.stride, length,
                        all.stride};
    }

    const Thresholds& thresholds_;
    const ImageBatchView& batch_;
    BatchResults& results_;
    std::vector<ImageFailure> failures_;
    std::vector<float> box_rows_;
    std::size_t image_ = 0;
};

// The caller's count of helpers still working.
class Finished {
public:
    explicit Finished(std::size_t helpers) : left_(helpers) {}

    // The helper's last touch of anything the caller owns.
    void one_done() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--left_ == 0) all_done_.notify_all();
    }

    // Also orders everything the helpers wrote before the caller reads it.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        all_done_.wait(lock, [this] { return left_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_done_;
    std::size_t left_;
};

// A helper thread's share: its worker, the shared counter, and what went
// wrong outside any one image.
struct Helper {
    BatchWorker worker;
    std::atomic<std::size_t>* next;
    std::size_t run_length;
    Finished* finished;
    std::exception_ptr error;

    static void entry(void* argument) {
        auto* helper = static_cast<Helper*>(argument);
        try {
            helper->worker.run(*helper->next, helper->run_length);
        } catch (...) {
            helper->error = std::current_exception();
        }
        helper->finished->one_done();
    }
};

// Starts a helper's thread; false when there is none for it.
bool start(Helper& helper) noexcept {
    try {
        return pool::thread_starter()(&Helper::entry, &helper) == 0;
    } catch (...) {
        return false;
    }
}

bool before(const ImageFailure& a, const ImageFailure& b) { return a.image < b.image; }

}  // namespace

std::optional<std::string> batch_layout_fault(const ImageBatchView& batch) {
    const std::size_t rows = batch.row_count();
    if (batch.box_columns_given) {
        for (const View1<float>& column : batch.box_columns) {
            if (column.length != rows) return "the four box columns differ in length";
        }
    }
    if (batch.uncertainty.length != rows || batch.scales.length != rows) {
        return "boxes, uncertainty and scales differ in length (" + std::to_string(rows) + ", " +
               std::to_string(batch.uncertainty.length) + ", " +
               std::to_string(batch.scales.length) + ")";
    }
    const std::span<const std::int64_t> offsets = batch.offsets;
    const std::span<const std::int64_t> prob_offsets = batch.prob_offsets;
    if (offsets.empty()) return "offsets must hold at least one value, 0";
    if (prob_offsets.size() != offsets.size()) {
        return "prob_offsets must hold as many values as offsets (" +
               std::to_string(offsets.size()) + "), not " + std::to_string(prob_offsets.size());
    }
    const std::size_t n = offsets.size() - 1;
    if (offsets[0] != 0 || offsets[n] != static_cast<std::int64_t>(rows)) {
        return "offsets must run from 0 to the number of rows (" + std::to_string(rows) +
               "), not from " + std::to_string(offsets[0]) + " to " + std::to_string(offsets[n]);
    }
    const std::size_t values = batch.probabilities.length;
    if (prob_offsets[0] != 0 || prob_offsets[n] != static_cast<std::int64_t>(values)) {
        return "prob_offsets must run from 0 to the number of class probabilities (" +
               std::to_string(values) + "), not from " + std::to_string(prob_offsets[0]) + " to " +
               std::to_string(prob_offsets[n]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (offsets[i + 1] < offsets[i]) {
            return "offsets must not fall: image " + std::to_string(i) + " would end at row " +
                   std::to_string(offsets[i + 1]) + ", before it starts at " +
                   std::to_string(offsets[i]);
        }
        if (prob_offsets[i + 1] < prob_offsets[i]) {
            return "prob_offsets must not fall: image " + std::to_string(i) +
                   "'s class probabilities would end at " + std::to_string(prob_offsets[i + 1]) +
                   ", before they start at " + std::to_string(prob_offsets[i]);
        }
    }
    // Both offsets rise from 0 to their array's length now, so every
    // difference below is within it.
    for (std::size_t i = 0; i < n; ++i) {
        const auto image_rows = static_cast<std::uint64_t>(offsets[i + 1] - offsets[i]);
        const auto image_values = static_cast<std::uint64_t>(prob_offsets[i + 1] - prob_offsets[i]);
        if (image_rows == 0 ? image_values != 0 : image_values % image_rows != 0) {
            return "image " + std::to_string(i) + ": " + std::to_string(image_values) +
                   " class probabilities do not make rows of one width for its " +
                   std::to_string(image_rows) + " detections";
        }
    }
    return std::nullopt;
}

std::size_t batch_threads(const ImageBatchView& batch, std::size_t threads,
                          std::size_t rows_per_thread) {
    const std::size_t by_rows =
        std::max<std::size_t>(1, batch.row_count() / std::max<std::size_t>(1, rows_per_thread));
    return std::max<std::size_t>(1, std::min({threads, batch.image_count(), by_rows}));
}

void score_batch(const Thresholds& thresholds, const ImageBatchView& batch, std::size_t threads,
                 BatchResults& results, std::size_t rows_per_thread) {
    const std::size_t n = batch.image_count();
    const std::size_t spread = batch_threads(batch, threads, rows_per_thread);
    const std::size_t run_length =
        std::clamp<std::size_t>(n / (spread * kRunsPerThread), 1, kLongestRun);
    std::atomic<std::size_t> next{0};

    // Helpers live in this frame until every one has said it is done; all
    // are made before the first starts, so nothing here can throw while one
    // runs. One that cannot be started leaves its share to the others.
    std::vector<std::unique_ptr<Helper>> helpers;
    for (std::size_t h = 0; h + 1 < spread; ++h) {
        helpers.push_back(std::make_unique<Helper>(
            Helper{BatchWorker(thresholds, batch, results), &next, run_length, nullptr, {}}));
    }
    Finished finished(helpers.size());
    for (auto& helper : helpers) {
        helper->finished = &finished;
        if (!start(*helper)) {
            helper.reset();
            finished.one_done();
        }
    }
    BatchWorker own(thresholds, batch, results);
    std::exception_ptr error;
    try {
        own.run(next, run_length);
    } catch (...) {
        error = std::current_exception();
    }
    finished.wait();

    std::erase(helpers, nullptr);
    for (const auto& helper : helpers) {
        if (helper->error && !error) error = helper->error;
    }
    if (error) std::rethrow_exception(error);
    results.failures = std::move(own.failures());
    for (const auto& helper : helpers) {
        std::vector<ImageFailure>& theirs = helper->worker.failures();
        results.failures.insert(results.failures.end(), std::make_move_iterator(theirs.begin()),
                                std::make_move_iterator(theirs.end()));
    }
    std::sort(results.failures.begin(), results.failures.end(), before);
}

}  // namespace kiv
