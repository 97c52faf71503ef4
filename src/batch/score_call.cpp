// _native.score_batch: a batch of images in one call, the interpreter lock
// released while the engine works.
#include <cstring>
#include <limits>

#include "batch/buffers.hpp"
#include "batch/calls.hpp"
#include "engine/score_batch.hpp"
#include "pool/worker_count.hpp"

namespace kiv::batch {
namespace {

// The processors this process may run on, at least one.
std::size_t default_threads() { return std::max<std::size_t>(1, pool::available_processors()); }

// threads=None is every available processor; anything else a count of at least one.
bool read_threads(PyObject* object, std::size_t& threads) {
    // None uses default_threads, which is never below one.
    if (object == Py_None) {
        threads = default_threads();
        return true;
    }
    const long long value = PyLong_AsLongLong(object);
    // -1 with an error set means the value was not an int or overflowed. A genuine -1 goes on to
    // the range check.
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 1) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1, not %lld", value);
        return false;
    }
    // Counts above 65535 are clamped, so threads=100000 runs with 65535.
    threads = static_cast<std::size_t>(std::min<long long>(value, 65535));
    return true;
}

// Boxes as one (R, C) array, or as four (R,) arrays x_min, y_min, x_max, y_max.
bool read_boxes(PyObject* object, HeldBuffer (&held)[4], ImageBatchView& batch) {
    // Only a tuple or a list is taken as separate columns; any other object, a NumPy array
    // included, must be a single two-axis array.
    if (PyTuple_Check(object) || PyList_Check(object)) {
        if (PySequence_Size(object) != 4) {
            PyErr_SetString(PyExc_ValueError,
                            "boxes: four columns are needed (x_min, y_min, x_max, y_max)");
            return false;
        }
        static const char* const names[4] = {"boxes[0]", "boxes[1]", "boxes[2]", "boxes[3]"};
        for (int c = 0; c < 4; ++c) {
            // The buffer export keeps the column alive once held.
            const PyRef column = PyRef::steal(PySequence_GetItem(object, c));
            if (!column || !held[c].hold(column.get(), names[c], Element::kFloat32, 1)) {
                return false;
            }
            // Each view is stored right after its hold. If a later column fails, the earlier views
            // are left set but the call returns false.
            batch.box_columns[c] = held[c].view1<float>();
        }
        // This marks that batch carries the four-column layout and not box_rows.
        batch.box_columns_given = true;
        return true;
    }
    if (!held[0].hold(object, "boxes", Element::kFloat32, 2)) return false;
    batch.box_rows = held[0].view2<float>();
    return true;
}

// Bytes for n values of T, filled by the engine.
template <typename T>
PyRef output_bytes(std::size_t n, std::span<T>& values) {
    PyRef bytes = PyRef::steal(
        PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * sizeof(T))));
    // values is left untouched when allocation fails; callers check the returned reference.
    if (bytes) values = std::span<T>(reinterpret_cast<T*>(PyByteArray_AsString(bytes.get())), n);
    return bytes;
}

// [(image, type name, message, report), ...]
PyRef failure_list(const std::vector<ImageFailure>& failures) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(failures.size())));
    if (!list) return {};
    for (std::size_t k = 0; k < failures.size(); ++k) {
        const ImageFailure& failure = failures[k];
        PyObject* item =
            Py_BuildValue("(nss#s#)", static_cast<Py_ssize_t>(failure.image), failure.type,
                          failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()),
                          failure.report.data(), static_cast<Py_ssize_t>(failure.report.size()));
        if (item == nullptr) return {};
        // Takes over the reference; cannot fail on a new list's own slots.
        (void)PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), item);
    }
    return list;
}

}  // namespace

const char* const kScoreBatchDoc =
    "score_batch(boxes, probabilities, prob_offsets, uncertainty, scales, offsets,\n"
    "            iou_threshold, score_threshold, *, threads=None, reasons=False,\n"
    "            rows_per_thread=4096)\n"
    "--\n\n"
    "Scores every image of a batch as KIV(iou_threshold, score_threshold).run scores it.\n"
    "Image i is rows offsets[i]:offsets[i + 1] of boxes ((R, C) float32, or four (R,)\n"
    "float32 columns), uncertainty ((R,) float32) and scales ((R,) int64); its class\n"
    "probabilities are probabilities[prob_offsets[i]:prob_offsets[i + 1]] (flat float32),\n"
    "rows of one width. Returns (scores, failures, objects, largest_object): scores as\n"
    "bytes of float32 (NaN where the image failed); failures as a list of (image, exception\n"
    "type name, message, report) in image order; with reasons, the number of objects\n"
    "(int64 bytes) and the largest object score (float32 bytes, NaN without objects), else\n"
    "None. The interpreter lock is released while the images are scored on up to `threads`\n"
    "threads (default: every available processor), one for every `rows_per_thread` rows;\n"
    "the results are the same for any count.";

PyObject* score_batch_call(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"boxes",         "probabilities",   "prob_offsets",
                                     "uncertainty",   "scales",          "offsets",
                                     "iou_threshold", "score_threshold", "threads",
                                     "reasons",       "rows_per_thread", nullptr};
    PyObject* objects[6] = {};
    double iou_threshold = 0.0;
    double score_threshold = 0.0;
    PyObject* threads_object = Py_None;
    int reasons = 0;
    // The default comes from kRowsPerThread. In the format, '$' makes the last three arguments
    // keyword-only, 'p' turns reasons into 0 or 1 by truth value, and 'n' parses into Py_ssize_t.
    Py_ssize_t rows_per_thread = static_cast<Py_ssize_t>(kRowsPerThread);
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OOOOOOdd|$Opn:score_batch", const_cast<char**>(keywords), &objects[0],
            &objects[1], &objects[2], &objects[3], &objects[4], &objects[5], &iou_threshold,
            &score_threshold, &threads_object, &reasons, &rows_per_thread)) {
        return nullptr;
    }
    // This is checked before any buffer is held or any thread count is read.
    if (rows_per_thread < 1) {
        PyErr_SetString(PyExc_ValueError, "rows_per_thread must be at least 1");
        return nullptr;
    }
    std::size_t threads = 1;
    if (!read_threads(threads_object, threads)) return nullptr;

    ImageBatchView batch;
    // There are four slots so that boxes can come as four columns; with a single (R, C) array only
    // boxes[0] is held.
    HeldBuffer boxes[4];
    HeldBuffer probabilities, prob_offsets, uncertainty, scales, offsets;
    if (!read_boxes(objects[0], boxes, batch) ||
        !probabilities.hold(objects[1], "probabilities", Element::kFloat32, 1) ||
        !prob_offsets.hold(objects[2], "prob_offsets", Element::kInt64, 1) ||
        !uncertainty.hold(objects[3], "uncertainty", Element::kFloat32, 1) ||
        !scales.hold(objects[4], "scales", Element::kInt64, 1) ||
        !offsets.hold(objects[5], "offsets", Element::kInt64, 1)) {
        return nullptr;
    }
    std::vector<std::int64_t> image_offsets, image_prob_offsets;
    // int64_values can throw bad_alloc. This runs outside without_interpreter_lock, so the
    // exception is caught here and becomes MemoryError instead of leaving the C function.
    try {
        image_offsets = offsets.int64_values();
        image_prob_offsets = prob_offsets.int64_values();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    batch.probabilities = probabilities.view1<float>();
    batch.prob_offsets = image_prob_offsets;
    batch.uncertainty = uncertainty.view1<float>();
    batch.scales = scales.view1<std::int64_t>();
    batch.offsets = image_offsets;
    // A layout the engine cannot read is reported as ValueError with the engine's message. This
    // happens before any output is allocated and while the lock is still held.
    if (const std::optional<std::string> fault = batch_layout_fault(batch)) {
        PyErr_SetString(PyExc_ValueError, fault->c_str());
        return nullptr;
    }

    const std::size_t n = batch.image_count();
    BatchResults results;
    // The outputs are allocated before the lock is released, so the engine writes straight into
    // the objects returned. Without reasons, only scores is made.
    PyRef scores_bytes = output_bytes(n, results.scores);
    if (!scores_bytes) return nullptr;
    PyRef objects_bytes, largest_bytes;
    if (reasons) {
        objects_bytes = output_bytes(n, results.objects);
        largest_bytes = output_bytes(n, results.largest_object);
        // With reasons, a failure of either allocation returns with MemoryError set.
        if (!objects_bytes || !largest_bytes) return nullptr;
    }
    const Thresholds thresholds{static_cast<float>(iou_threshold),
                                static_cast<float>(score_threshold)};
    if (!without_interpreter_lock([&] {
            // rows_per_thread is at least 1 here, so the cast to size_t keeps its value.
            score_batch(thresholds, batch, threads, results,
                        static_cast<std::size_t>(rows_per_thread));
        })) {
        return nullptr;
    }
    // Failures become Python objects only after the lock is back.
    PyRef failures = failure_list(results.failures);
    if (!failures) return nullptr;
    // 'O' takes a new reference to each object, so the tuple holds its own. Without reasons, the
    // last two slots are None.
    return Py_BuildValue("(OOOO)", scores_bytes.get(), failures.get(),
                         reasons ? objects_bytes.get() : Py_None,
                         reasons ? largest_bytes.get() : Py_None);
}

}  // namespace kiv::batch
