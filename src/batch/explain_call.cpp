// _native.explain_image: one image's objects, their scores and scales, and
// the rows the score filter dropped.
#include <string>

#include "batch/buffers.hpp"
#include "batch/calls.hpp"
#include "engine/explain_image.hpp"
#include "runtime/failure.hpp"

namespace kiv::batch {
namespace {

// Turns row numbers into a tuple of Python ints. If any allocation fails it returns null, with the
// error left set by the failed call.
PyRef int_tuple(const std::vector<std::size_t>& values) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    if (!tuple) return {};
    for (std::size_t k = 0; k < values.size(); ++k) {
        PyObject* value = PyLong_FromSize_t(values[k]);
        if (value == nullptr) return {};
        // Takes over the reference; cannot fail on a new tuple's own slots.
        (void)PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(k), value);
    }
    return tuple;
}

// [(members, score, scale), ...]
PyRef object_list(const std::vector<ObjectReasons>& objects) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(objects.size())));
    if (!list) return {};
    for (std::size_t k = 0; k < objects.size(); ++k) {
        PyRef members = int_tuple(objects[k].members);
        if (!members) return {};
        // score is widened to double and scale to long long to match the 'd' and 'L' codes. 'O'
        // takes its own reference to members.
        PyObject* item =
            Py_BuildValue("(OdL)", members.get(), static_cast<double>(objects[k].score),
                          static_cast<long long>(objects[k].scale));
        if (item == nullptr) return {};
        (void)PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), item);
    }
    return list;
}

}  // namespace

const char* const kExplainImageDoc =
    "explain_image(boxes, probabilities, uncertainty, scales, iou_threshold, score_threshold)\n"
    "--\n\n"
    "Why one image scores as KIV(iou_threshold, score_threshold).run scores it: boxes (N, C)\n"
    "and probabilities (N, K) float32, uncertainty (N,) float32, scales (N,) int64. Returns\n"
    "(score, objects, dropped, None), objects a list of (members, object score, scale) in\n"
    "creation order, members and dropped tuples of row numbers; or, for an image that\n"
    "fails, (None, None, None, (exception type name, message, report)).";

PyObject* explain_image_call(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"boxes",         "probabilities",   "uncertainty", "scales",
                                     "iou_threshold", "score_threshold", nullptr};
    // These are borrowed references from args and kwargs, valid for the call.
    PyObject* objects[4] = {};
    double iou_threshold = 0.0;
    double score_threshold = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOdd:explain_image",
                                     const_cast<char**>(keywords), &objects[0], &objects[1],
                                     &objects[2], &objects[3], &iou_threshold, &score_threshold)) {
        return nullptr;
    }
    // Each export lasts until the function returns, so it covers the engine's work while the lock
    // is released.
    HeldBuffer boxes, probabilities, uncertainty, scales;
    // The checks stop at the first failure, whose error stays set; buffers already held are
    // released by their destructors.
    if (!boxes.hold(objects[0], "boxes", Element::kFloat32, 2) ||
        !probabilities.hold(objects[1], "probabilities", Element::kFloat32, 2) ||
        !uncertainty.hold(objects[2], "uncertainty", Element::kFloat32, 1) ||
        !scales.hold(objects[3], "scales", Element::kInt64, 1)) {
        return nullptr;
    }
    // All lengths are compared with boxes' first axis. For example, 10 boxes with 9 scales raise
    // ValueError listing (10, 10, 10, 9).
    const std::size_t n = boxes.length();
    if (probabilities.length() != n || uncertainty.length() != n || scales.length() != n) {
        PyErr_Format(PyExc_ValueError,
                     "boxes, probabilities, uncertainty and scales differ in length (%zu, %zu, "
                     "%zu, %zu)",
                     n, probabilities.length(), uncertainty.length(), scales.length());
        return nullptr;
    }
    // The thresholds are parsed as double and narrowed to float for the engine.
    const Thresholds thresholds{static_cast<float>(iou_threshold),
                                static_cast<float>(score_threshold)};
    ImageReasons reasons;
    const char* failed_as = nullptr;
    std::string message, report;
    // Engine failures are caught inside the lambda and become part of the returned value, not a
    // Python exception. Only what escapes these handlers makes done false, with a Python error
    // set.
    const bool done = without_interpreter_lock([&] {
        CapturedReports reports;
        try {
            reasons = explain_image(thresholds, boxes.view2<float>(), probabilities.view2<float>(),
                                    uncertainty.view1<float>(), scales.view1<std::int64_t>());
            // On success the lambda returns before take, so report stays empty.
            return;
        } catch (const Failure& failure) {
            failed_as = "PanicException";
            message = failure.message();
        } catch (const std::bad_alloc&) {
            // A memory failure leaves message empty and still takes the report.
            failed_as = "MemoryError";
        } catch (const std::exception& error) {
            failed_as = "PanicException";
            message = error.what();
        }
        report = reports.take();
    });
    if (!done) return nullptr;
    if (failed_as != nullptr) {
        // A failed image still yields a 4-tuple of three Nones and (type name, message, report).
        // The s# codes pass explicit lengths, so message and report keep any embedded NUL bytes.
        return Py_BuildValue("(OOO(ss#s#))", Py_None, Py_None, Py_None, failed_as, message.data(),
                             static_cast<Py_ssize_t>(message.size()), report.data(),
                             static_cast<Py_ssize_t>(report.size()));
    }
    // Python objects are built only once the lock is held again, from the plain C++ results.
    PyRef object_reasons = object_list(reasons.objects);
    if (!object_reasons) return nullptr;
    PyRef dropped = int_tuple(reasons.dropped);
    if (!dropped) return nullptr;
    return Py_BuildValue("(dOOO)", static_cast<double>(reasons.score), object_reasons.get(),
                         dropped.get(), Py_None);
}

}  // namespace kiv::batch
