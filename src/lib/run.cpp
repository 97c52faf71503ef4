// KIV.run: four arrays in, (score, None) out.
#include "engine/engine.hpp"
#include "lib/arguments.hpp"
#include "lib/arrays.hpp"
#include "lib/call_scope.hpp"
#include "lib/errors.hpp"
#include "lib/kiv_object.hpp"
#include "lib/messages.hpp"
#include "lib/types.hpp"
#include "runtime/failure.hpp"

namespace kiv {
namespace {

// Listed in parameter order; index i here also picks the accepted form in kRunArrays and the slot
// extract_arguments fills.
constexpr const char* kRunParameters[] = {"bounding_boxes", "class_probabilities",
                                          "uncertainty_scores", "scales"};
constexpr ArgumentDescription kRunArguments{"KIV", "run", kRunParameters, 4};

// The accepted form of each argument, in parameter order.
struct AcceptedForm {
    ElementType type;
    int axes;
};
// Bounding boxes and class probabilities must be 2-axis float32 arrays, uncertainty scores a
// 1-axis float32 array, and scales a 1-axis int64 array.
constexpr AcceptedForm kRunArrays[] = {
    {ElementType::kFloat32, 2},
    {ElementType::kFloat32, 2},
    {ElementType::kFloat32, 1},
    {ElementType::kInt64, 1},
};

// The result the caller sees: the 32-bit score, widened exactly, and None.
PyObject* result_tuple(float score) {
    PyRef value = PyRef::steal(PyFloat_FromDouble(static_cast<double>(score)));
    if (!value) {
        fail_api_call();
    }
    PyRef tuple = PyRef::steal(PyTuple_New(2));
    if (!tuple) {
        fail_api_call();
    }
    // Each takes over the reference; neither fails on a new tuple of two.
    (void)PyTuple_SetItem(tuple.get(), 0, value.release());
    (void)PyTuple_SetItem(tuple.get(), 1, Py_NewRef(Py_None));
    return tuple.release();
}

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return call_scope<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[4] = {};
        // A false result returns nullptr at once and leaves the error that extract_arguments set.
        if (!extract_arguments(kRunArguments, args, PyVectorcall_NARGS(nargsf), kwnames, slots)) {
            return nullptr;
        }
        PyTypeObject* type = kiv_type();
        // Without the class no instance can be checked, so the interpreter's error is printed and
        // the call ends as an internal failure instead of a Python exception.
        if (type == nullptr) {
            PyErr_Print();
            fail(std::string(messages::kTypeObjectFailed) + "KIV");
        }
        if (!PyObject_TypeCheck(self, type)) {
            set_conversion_error(self, messages::kTargetKiv);
            return nullptr;
        }
        auto& record = *reinterpret_cast<KivObject*>(self);
        // The hold lasts until the lambda returns, so it covers the scoring call that reads the
        // record's thresholds.
        const SharedHold hold(record);

        const ArrayHeader* arrays[4] = {};
        for (std::size_t i = 0; i < 4; ++i) {
            arrays[i] = extract_array(slots[i], kRunArrays[i].type, kRunArrays[i].axes);
            if (arrays[i] == nullptr) {
                // A TypeError from extraction is replaced by one that names this parameter, e.g.
                // "scales" when i is 3; any other error passes through unchanged.
                wrap_argument_error(kRunParameters[i]);
                return nullptr;
            }
        }
        // Each array is read through a view of its header, in the order score_image takes them.
        const float score =
            score_image(record.thresholds(), view2<float>(*arrays[0]), view2<float>(*arrays[1]),
                        view1<float>(*arrays[2]), view1<std::int64_t>(*arrays[3]));
        return result_tuple(score);
    });
}

}  // namespace

PyMethodDef kiv_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)),
     METH_FASTCALL | METH_KEYWORDS, messages::kRunDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kiv
