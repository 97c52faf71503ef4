// kiv_rank._native: the engine's second door, for kiv_rank's own use. It
// scores batches of images and explains single ones; kiv_rs stays the one
// public module, with its surface unchanged.
#include "batch/calls.hpp"

namespace kiv::batch {
namespace {

PyMethodDef methods[] = {
    {"score_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(score_batch_call)),
     METH_VARARGS | METH_KEYWORDS, kScoreBatchDoc},
    {"explain_image",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(explain_image_call)),
     METH_VARARGS | METH_KEYWORDS, kExplainImageDoc},
    {nullptr, nullptr, 0, nullptr},
};

// No state of its own: the engine's process-wide pieces are no Python
// objects, so each interpreter may have the module.
PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "kiv_rank._native",
    "Batches of images scored by the kiv_rs engine in one call; private to kiv_rank.",
    0,        // m_size
    methods,  // m_methods
    slots,    // m_slots
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace kiv::batch

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&kiv::batch::definition); }
