// A Python heap type whose instances hold a C++ value T and a borrow flag.
//
//   static PyMethodDef methods[] = {...};
//   PyTypeObject* t = py::NativeClass<Engine>::type(spec);   // created once per process
//   auto guard = py::NativeClass<Engine>::shared(self);        // borrow for a call
//   guard.value().do_something();
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <utility>

#include "bind/borrow.h"
#include "bind/errors.h"
#include "bind/ref.h"

namespace kestrune::py {

struct ClassSpec {
    const char* name;  // "module.Name"; "builtins.Name" for a class declared without a module
    const char* doc;   // "Name(args)\n--\n\n" carries the text signature
    PyMethodDef* methods;
    PyGetSetDef* getset;
    // The class's items in the order its dictionary lists them, ending with nullptr; none keeps
    // CPython's own order (every method before every property).
    const char* const* item_order = nullptr;
};

// Moves the named items of the type's dictionary behind all others, in the given order.
inline void order_class_items(PyTypeObject* type, const char* const* names) {
    PyObject* dict = type->tp_dict;
    for (; *names != nullptr; ++names) {
        Ref item = Ref::borrow(PyDict_GetItemString(dict, *names));
        if (!item) {
            PyErr_Format(PyExc_AttributeError, "type has no item '%s' to order", *names);
            throw PythonError();
        }
        if (PyDict_DelItemString(dict, *names) < 0 || PyDict_SetItemString(dict, *names, item.get()) < 0) {
            throw PythonError();
        }
    }
    PyType_Modified(type);
}

template <class T>
class NativeClass {
public:
    struct Instance {
        PyObject_HEAD
        BorrowFlag borrow;
        std::optional<T> value;
    };

    template <class Guard>
    class Borrowed {
    public:
        Borrowed(Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
        T& value() const { return *value_; }

    private:
        Guard guard_;
        T* value_;
    };

    // The type object, built from spec on first use and kept for the process.
    // `make` builds the value from the constructor's arguments (it may throw).
    template <class Make>
    static PyTypeObject* type(const ClassSpec& spec, Make) {
        static PyTypeObject* cached = nullptr;
        if (cached != nullptr) return cached;
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&tp_new<Make>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&tp_dealloc)},
            {Py_tp_methods, spec.methods},
            {Py_tp_getset, spec.getset},
            {Py_tp_doc, const_cast<char*>(spec.doc)},
            {0, nullptr},
        };
        PyType_Spec type_spec{spec.name, static_cast<int>(sizeof(Instance)), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
        PyObject* t = PyType_FromSpec(&type_spec);
        if (t == nullptr) throw PythonError();
        Ref owned = Ref::steal(t);
        if (spec.item_order != nullptr) order_class_items(reinterpret_cast<PyTypeObject*>(t), spec.item_order);
        cached = reinterpret_cast<PyTypeObject*>(owned.release());
        return cached;
    }

    static Borrowed<BorrowFlag::Shared> shared(PyObject* self) {
        Instance& inst = instance(self);
        auto guard = inst.borrow.borrow_shared();
        return {std::move(guard), *inst.value};
    }

    static Borrowed<BorrowFlag::Exclusive> exclusive(PyObject* self) {
        Instance& inst = instance(self);
        auto guard = inst.borrow.borrow_exclusive();
        return {std::move(guard), *inst.value};
    }

private:
    static Instance& instance(PyObject* self) {
        auto* inst = reinterpret_cast<Instance*>(self);
        if (!inst->value) throw internal_failure("object used before it was initialised");
        return *inst;
    }

    template <class Make>
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        Ref self = Ref::steal(type->tp_alloc(type, 0));
        if (!self) return nullptr;
        auto* inst = reinterpret_cast<Instance*>(self.get());
        std::construct_at(&inst->borrow);
        std::construct_at(&inst->value);
        return boundary([&] {
            inst->value.emplace(Make{}(args, kwargs));
            return std::move(self);
        });
    }

    static void tp_dealloc(PyObject* self) {
        auto* inst = reinterpret_cast<Instance*>(self);
        std::destroy_at(&inst->value);
        std::destroy_at(&inst->borrow);
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    }
};

}  // namespace kestrune::py
