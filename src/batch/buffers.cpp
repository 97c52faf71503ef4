/*
 * Exports Python objects through the buffer protocol and checks them before the engine reads them.
 * hold asks for a strided read-only export and strips a native byte-order prefix from the format.
 * It then compares format, item size and number of axes with what the caller wants. When a check
 * fails, the helpers turn the format or the object's type into a readable name for the TypeError
 * or ValueError message. int64_values copies a one-axis view into a vector.
 */
#include "batch/buffers.hpp"

#include <bit>
#include <cstring>
#include <string_view>

namespace kiv::batch {
namespace {

// NumPy's name for a struct-module format, for messages.
const char* type_name(std::string_view format, Py_ssize_t itemsize) {
    if (format == "f") return "float32";
    if (format == "d") return "float64";
    if (format == "e") return "float16";
    if (format == "?") return "bool";
    const bool signed_integer = format == "b" || format == "h" || format == "i" || format == "l" ||
                                format == "q" || format == "n";
    const bool unsigned_integer = format == "B" || format == "H" || format == "I" ||
                                  format == "L" || format == "Q" || format == "N";
    if (signed_integer || unsigned_integer) {
        static const char* const names[2][4] = {{"int8", "int16", "int32", "int64"},
                                                {"uint8", "uint16", "uint32", "uint64"}};
        // Item sizes 1, 2, 4 and 8 give indexes 0 to 3: itemsize 8 gives 3, so 'q' is named int64
        // and 'Q' uint64. The flag unsigned_integer picks the row, false for signed and true for
        // unsigned. Size 16 gives 4 and size 0 gives 32, and both end in null.
        const int size_index = std::countr_zero(static_cast<unsigned>(itemsize));
        if (size_index < 4) return names[unsigned_integer][size_index];
    }
    return nullptr;
}

// The format without a prefix that means this machine's own byte order.
std::string_view native_format(const char* format) {
    // The buffer protocol reads a null format as unsigned bytes, so 'B' stands in for it here and
    // in messages.
    std::string_view text = format == nullptr ? "B" : format;
    // '@' and '=' always mean native order, but '<' is dropped only on a little-endian machine. So
    // '<f' becomes 'f' there, while on a big-endian machine it stays '<f' and element_fits rejects
    // it.
    if (!text.empty() && (text[0] == '@' || text[0] == '=' ||
                          (text[0] == '<' && std::endian::native == std::endian::little))) {
        text.remove_prefix(1);
    }
    return text;
}

// The type's name as the interpreter's own messages give it: the bare name for
// builtins and for classes made by a class statement, module and name for the
// static types of extension modules (numpy.ndarray). The stable ABI does not
// show tp_name, which holds it. Null with the error set when it cannot be had.
PyRef type_name_of(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    PyRef name = PyRef::steal(PyType_GetName(type));
    // A heap type's name, and a failed lookup with its error still set, are returned as they are.
    if (!name || (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) != 0) return name;
    PyRef module =
        PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) return {};
    // A __module__ that is not a string, or that equals 'builtins', keeps the bare name: a list
    // gives 'list', while an extension's static type gives 'module.name'.
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0) {
        return name;
    }
    return PyRef::steal(PyUnicode_FromFormat("%U.%U", module.get(), name.get()));
}

bool element_fits(std::string_view format, Py_ssize_t itemsize, Element element) {
    if (element == Element::kFloat32) return format == "f" && itemsize == 4;
    // Int64 takes 'l', 'q' or 'n' only at 8 bytes, because 'l' and 'n' can be 4 bytes on some
    // platforms. Float32 takes only 'f' at 4 bytes.
    return (format == "l" || format == "q" || format == "n") && itemsize == 8;
}

}  // namespace

bool HeldBuffer::hold(PyObject* object, const char* name, Element element, int axes) {
    const char* wanted = element == Element::kFloat32 ? "float32" : "int64";
    if (!PyObject_CheckBuffer(object)) {
        const PyRef type_name = type_name_of(object);
        if (type_name) {
            PyErr_Format(PyExc_TypeError, "%s: an array of %s is needed, not %.200U", name,
                         wanted, type_name.get());
        }
        return false;
    }
    // PyBUF_RECORDS_RO asks for strides and format, so non-contiguous arrays are accepted and
    // view1 and view2 step by their strides.
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) < 0) return false;
    // This is set as soon as the export succeeds, so the destructor releases it even when a later
    // check returns false.
    held_ = true;
    const std::string_view format = native_format(view_.format);
    if (!element_fits(format, view_.itemsize, element)) {
        const char* actual = type_name(format, view_.itemsize);
        if (actual != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s: an array of %s is needed, not %s", name, wanted,
                         actual);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%s: an array of %s is needed, not one of format '%s' (%zd bytes each)",
                         name, wanted, view_.format == nullptr ? "B" : view_.format,
                         view_.itemsize);
        }
        return false;
    }
    // The axis count is checked after the element type, so an array that is wrong in both raises
    // TypeError.
    if (view_.ndim != axes) {
        PyErr_Format(PyExc_ValueError, "%s: an array of %d ax%s is needed, not %d", name, axes,
                     axes == 1 ? "is" : "es", view_.ndim);
        return false;
    }
    return true;
}

std::vector<std::int64_t> HeldBuffer::int64_values() const {
    const View1<std::int64_t> values = view1<std::int64_t>();
    std::vector<std::int64_t> copy(values.length);
    // Each element is read through the strided view, so the copy is contiguous whatever step the
    // caller's array has.
    for (std::size_t i = 0; i < values.length; ++i) copy[i] = values[i];
    return copy;
}

}  // namespace kiv::batch
