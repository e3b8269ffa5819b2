/*
 * Adds names to module objects and runs module bodies from the execution slot. add registers each
 * name in __all__ before setting it as an attribute. add_function wraps a static PyMethodDef,
 * passing the module's name object to the new function. exec_with_body turns any thrown exception
 * into -1 with a Python exception set.
 */
#include "bind/module.h"

#include <string>

#include "bind/errors.h"

namespace kestrune::py {

void add(PyObject* module, const char* name, Ref value) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (dict == nullptr) throw PythonError();
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
    Ref all_ref;
    if (all == nullptr) {
        all_ref = check(PyList_New(0));
        // The dict holds its own reference, so appending through all_ref changes the stored
        // __all__.
        check_status(PyDict_SetItemString(dict, "__all__", all_ref.get()));
    } else {
        if (!PyList_Check(all)) throw type_error("__all__ must be a list");
        all_ref = Ref::borrow(all);
    }
    Ref key = check(PyUnicode_FromString(name));
    // The name is appended before the attribute is set, so a failing setattr leaves the name in
    // __all__.
    check_status(PyList_Append(all_ref.get(), key.get()));
    check_status(PyObject_SetAttr(module, key.get(), value.get()));
}

void add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = check(PyModule_GetNameObject(module));
    Ref fn = check(PyCFunction_NewEx(def, nullptr, module_name.get()));
    add(module, def->ml_name, std::move(fn));
}

void require_module(PyObject* m) {
    if (!PyModule_Check(m)) {
        throw type_error(std::string("'") + Py_TYPE(m)->tp_name + "' object cannot be converted to 'PyModule'");
    }
}

int exec_with_body(PyObject* m, ModuleBody body) noexcept {
    return boundary_status([&] {
        require_module(m);
        body(m);
    });
}

}  // namespace kestrune::py
