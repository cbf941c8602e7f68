// Module entry of _corvane_native. Registration of functions and classes grows here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr const char* kModuleVersion = "0.4.2";

int module_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", kModuleVersion);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_corvane_native", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__corvane_native() { return PyModuleDef_Init(&module_def); }
