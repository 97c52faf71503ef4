/*
 * Binds a Python call's arguments to a fixed list of parameter slots, in both the vectorcall form
 * (argument array plus a tuple of keyword names) and the tuple-plus-dict form. Positionals fill
 * the first slots in order, each keyword fills the slot whose parameter name matches its bytes,
 * and the required parameters, which are the first `required` ones, are then checked for gaps.
 * Slots must be null on entry and at least as many as the parameters, because a non-null slot is
 * read as already given. They end up holding borrowed references, and a false return means the
 * call should raise.
 */
#include "lib/arguments.hpp"

#include <cstring>
#include <string>

#include "lib/errors.hpp"
#include "lib/messages.hpp"

namespace kiv {
namespace {

// "KIV.run()", as every argument error names the callable.
std::string full_name(const ArgumentDescription& description) {
    return std::string(description.class_name) + "." + description.method_name + "()";
}

// Fewer positionals than parameters is always fine here. More raises with both counts, for example
// 3 parameters and 4 given.
bool positional_count_fits(const ArgumentDescription& description, Py_ssize_t nargs) {
    const auto count = static_cast<Py_ssize_t>(description.parameters.size());
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, messages::kTooManyPositional, full_name(description).c_str(),
                     count, nargs);
        return false;
    }
    return true;
}

// The slot a keyword fills, by byte comparison of its UTF-8 name; -1 when
// it names no parameter. A name without a UTF-8 form matches nothing.
Py_ssize_t parameter_index(const ArgumentDescription& description, PyObject* name) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
        // The encoding error is dropped, so a name that cannot be encoded, such as one with a lone
        // surrogate, is reported as an unexpected keyword instead.
        PyErr_Clear();
        return -1;
    }
    for (std::size_t i = 0; i < description.parameters.size(); ++i) {
        const char* parameter = description.parameters[i];
        // The length test comes first, so a parameter that is only a prefix of the keyword, or the
        // reverse, never matches.
        if (std::strlen(parameter) == static_cast<std::size_t>(size) &&
            std::memcmp(parameter, text, static_cast<std::size_t>(size)) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

bool take_keyword(const ArgumentDescription& description, PyObject* name, PyObject* value,
                  std::span<PyObject*> slots) {
    // Python syntax only ever passes str names; the C API can pass anything.
    if (!PyUnicode_Check(name)) {
        set_conversion_error(name, messages::kTargetString);
        return false;
    }
    const Py_ssize_t index = parameter_index(description, name);
    if (index < 0) {
        PyRef text = PyRef::steal(PyObject_Str(name));
        // When str() itself fails, its exception is the one left set.
        if (text) {
            PyErr_Format(PyExc_TypeError, messages::kUnexpectedKeyword,
                         full_name(description).c_str(), text.get());
        }
        return false;
    }
    PyObject*& slot = slots[static_cast<std::size_t>(index)];
    // A filled slot means the name was already given, either positionally (a first parameter 'a'
    // in f(1, a=2)) or as an earlier keyword.
    if (slot != nullptr) {
        PyErr_Format(PyExc_TypeError, messages::kMultipleValues, full_name(description).c_str(),
                     description.parameters[static_cast<std::size_t>(index)]);
        return false;
    }
    slot = value;
    return true;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the way Python lists names.
std::string quoted_list(const ArgumentDescription& description, std::span<PyObject*> slots,
                        Py_ssize_t& count) {
    std::string list;
    count = 0;
    // Missing names are counted first because the separators depend on the total. Two names get "
    // and ", and three get ", " and then ", and ".
    for (Py_ssize_t i = 0; i < description.required; ++i) {
        count += slots[static_cast<std::size_t>(i)] == nullptr;
    }
    Py_ssize_t written = 0;
    for (Py_ssize_t i = 0; i < description.required; ++i) {
        if (slots[static_cast<std::size_t>(i)] != nullptr) {
            continue;
        }
        if (written > 0) {
            list += count > 2 ? ", " : " ";
            if (written == count - 1) {
                list += "and ";
            }
        }
        list += "'";
        list += description.parameters[static_cast<std::size_t>(i)];
        list += "'";
        ++written;
    }
    return list;
}

bool check_required(const ArgumentDescription& description, Py_ssize_t nargs,
                    std::span<PyObject*> slots) {
    // Positionals already cover every required slot, so nothing can be missing.
    if (nargs >= description.required) {
        return true;
    }
    // Only slots from nargs on can be empty. The first empty one triggers a message that lists
    // every missing name, not just this one.
    for (Py_ssize_t i = nargs; i < description.required; ++i) {
        if (slots[static_cast<std::size_t>(i)] == nullptr) {
            Py_ssize_t count = 0;
            const std::string list = quoted_list(description, slots, count);
            PyRef text = PyRef::steal(
                PyUnicode_FromStringAndSize(list.data(), static_cast<Py_ssize_t>(list.size())));
            if (!text) {
                return false;
            }
            // One missing name and several take different message forms, the latter with the
            // count.
            if (count == 1) {
                PyErr_Format(PyExc_TypeError, messages::kMissingOne, full_name(description).c_str(),
                             text.get());
            } else {
                PyErr_Format(PyExc_TypeError, messages::kMissingMany,
                             full_name(description).c_str(), count, text.get());
            }
            return false;
        }
    }
    return true;
}

}  // namespace

bool extract_arguments(const ArgumentDescription& description, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots) {
    if (!positional_count_fits(description, nargs)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[static_cast<std::size_t>(i)] = args[i];
    }
    if (kwnames != nullptr) {
        // Borrowed from the tuple, which the caller keeps alive.
        const Py_ssize_t count = PyTuple_Size(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            // In vectorcall the keyword values follow the positionals, so the i-th name's value is
            // args[nargs + i].
            if (!take_keyword(description, PyTuple_GetItem(kwnames, i), args[nargs + i], slots)) {
                return false;
            }
        }
    }
    return check_required(description, nargs, slots);
}

bool extract_arguments(const ArgumentDescription& description, PyObject* args, PyObject* kwargs,
                       std::span<PyObject*> slots) {
    const Py_ssize_t nargs = PyTuple_Size(args);
    if (!positional_count_fits(description, nargs)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next hands out borrowed pairs, and the first bad keyword stops the loop with its
        // error set.
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            if (!take_keyword(description, name, value, slots)) {
                return false;
            }
        }
    }
    return check_required(description, nargs, slots);
}

}  // namespace kiv
