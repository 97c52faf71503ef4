// The functions of kiv_rank._native: the engine's second door, for kiv_rank.
#pragma once

#include <exception>
#include <new>

#include "lib/py_ref.hpp"

namespace kiv::batch {

// score_batch(boxes, probabilities, prob_offsets, uncertainty, scales,
//             offsets, iou_threshold, score_threshold, *, threads=None,
//             reasons=False, rows_per_thread=4096)
PyObject* score_batch_call(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char* const kScoreBatchDoc;

// explain_image(boxes, probabilities, uncertainty, scales, iou_threshold,
//               score_threshold)
PyObject* explain_image_call(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char* const kExplainImageDoc;

// Runs `body` with the interpreter lock released, so that other Python
// threads go on meanwhile. A C++ exception it throws becomes MemoryError or
// RuntimeError once the lock is back; returns false then.
template <typename Body>
bool without_interpreter_lock(Body&& body) noexcept {
    std::exception_ptr error;
    Py_BEGIN_ALLOW_THREADS;
    try {
        body();
    } catch (...) {
        error = std::current_exception();
    }
    Py_END_ALLOW_THREADS;
    if (!error) return true;
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        PyErr_SetString(PyExc_RuntimeError, failure.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown failure");
    }
    return false;
}

}  // namespace kiv::batch
