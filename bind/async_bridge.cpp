#include "bind/async_bridge.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "bind/errors.h"
#include "bind/method.h"

namespace kestrune::py {

namespace {

// Runtime threads take the interpreter lock only through this gate. At exit, an atexit hook
// (which runs while the interpreter is still whole) closes it and waits, without the lock, for
// the threads inside; later deliveries are dropped. Without it a thread could still be inside a
// Python call when finalization ends it.
class InterpreterGate {
public:
    bool enter() {
        std::lock_guard lock(mutex_);
        if (closed_ || !Py_IsInitialized() || _Py_IsFinalizing()) return false;
        ++inside_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        --inside_;
        drained_.notify_all();
    }
    void close_and_drain() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        drained_.wait(lock, [&] { return inside_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable drained_;
    bool closed_ = false;
    int inside_ = 0;
};

InterpreterGate& gate() {
    // Never destroyed: runtime threads may still look at it while the process exits.
    static InterpreterGate& instance = *std::make_unique<InterpreterGate>().release();
    return instance;
}

PyObject* close_gate(PyObject*, PyObject*) {
    Py_BEGIN_ALLOW_THREADS
    gate().close_and_drain();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_close_interpreter_gate", close_gate, METH_NOARGS, nullptr};

// Registers the closing hook once, on first use (never at import).
void register_gate_hook() {
    static bool registered = false;  // guarded by the interpreter lock
    if (registered) return;
    Ref atexit = check(PyImport_ImportModule("atexit"));
    Ref hook = check(PyCFunction_New(&close_gate_def, nullptr));
    Ref ignored = check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    registered = true;
}

// The Python objects of one pending future. They may be released on a runtime thread, which
// then takes the interpreter lock; once the interpreter is finalizing they are leaked instead.
struct PendingFuture {
    Ref loop, future, context;

    ~PendingFuture() { release(); }

    void release() {
        if (!loop && !future && !context) return;
        if (!gate().enter()) {
            (void)loop.release();  // the interpreter is going away: leak rather than crash
            (void)future.release();
            (void)context.release();
            return;
        }
        const PyGILState_STATE gil = PyGILState_Ensure();
        loop = Ref();
        future = Ref();
        context = Ref();
        PyGILState_Release(gil);
        gate().leave();
    }
};

// complete(future, is_error, value): sets the outcome unless the future is already done.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "complete() takes 3 arguments");
        return nullptr;
    }
    Ref done = Ref::steal(PyObject_CallMethod(args[0], "done", nullptr));
    if (!done) return nullptr;
    if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
    const char* method = PyObject_IsTrue(args[1]) ? "set_exception" : "set_result";
    return PyObject_CallMethod(args[0], method, "O", args[2]);
}

PyMethodDef complete_def = {"_complete_future", fastcall<complete>(), METH_FASTCALL, nullptr};

// The done callback: runs the cancel action when the future was cancelled.
PyObject* on_done(PyObject* capsule, PyObject* future) {
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get())) {
        auto* action = static_cast<CancelAction*>(PyCapsule_GetPointer(capsule, "kestrune.cancel"));
        if (action == nullptr) return nullptr;
        try {
            (*action)();
        } catch (...) {
            set_error_from_current_exception();
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef on_done_def = {"_on_future_done", on_done, METH_O, nullptr};

void destroy_cancel_action(PyObject* capsule) {
    std::unique_ptr<CancelAction>(static_cast<CancelAction*>(PyCapsule_GetPointer(capsule, "kestrune.cancel")));
}

// Hands the outcome to the loop's thread. Runs on a runtime thread.
void deliver(PendingFuture& pending, const AsyncOutcome& outcome) {
    if (!gate().enter()) return;
    const PyGILState_STATE gil = PyGILState_Ensure();
    try {
        // Kept for the process: a static Ref would be released after the interpreter is gone.
        static PyObject* const complete_fn = check(PyCFunction_New(&complete_def, nullptr)).release();
        Ref value;
        if (outcome.kind == AsyncOutcome::Kind::Ok) {
            value = Ref::borrow(Py_None);
        } else {
            PyObject* type =
                outcome.kind == AsyncOutcome::Kind::RuntimeError ? PyExc_RuntimeError : internal_failure_type();
            Ref message = check(PyUnicode_FromStringAndSize(outcome.message.data(),
                                                            static_cast<Py_ssize_t>(outcome.message.size())));
            value = check(PyObject_CallOneArg(type, message.get()));
        }
        Ref is_error = Ref::borrow(outcome.kind == AsyncOutcome::Kind::Ok ? Py_False : Py_True);
        Ref call_soon = check(PyObject_GetAttrString(pending.loop.get(), "call_soon_threadsafe"));
        Ref args = check(PyTuple_Pack(4, complete_fn, pending.future.get(), is_error.get(), value.get()));
        Ref kwargs = check(PyDict_New());
        check_status(PyDict_SetItemString(kwargs.get(), "context", pending.context.get()));
        // A closed loop refuses the call: the future is dropped quietly.
        Ref ignored = Ref::steal(PyObject_Call(call_soon.get(), args.get(), kwargs.get()));
    } catch (...) {
    }
    PyErr_Clear();
    pending.loop = Ref();
    pending.future = Ref();
    pending.context = Ref();
    PyGILState_Release(gil);
    gate().leave();
}

}  // namespace

Ref spawn_future(const std::function<CancelAction(Deliver)>& start) {
    register_gate_hook();
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    Ref loop = check(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    Ref contextvars = check(PyImport_ImportModule("contextvars"));
    Ref context = check(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
    Ref future = check(PyObject_CallMethod(loop.get(), "create_future", nullptr));

    auto pending = std::make_shared<PendingFuture>();
    pending->loop = loop;
    pending->future = future;
    pending->context = context;
    CancelAction cancel = start([pending](AsyncOutcome outcome) { deliver(*pending, outcome); });

    auto action = std::make_unique<CancelAction>(std::move(cancel));
    Ref capsule = check(PyCapsule_New(action.get(), "kestrune.cancel", destroy_cancel_action));
    (void)action.release();  // owned by the capsule now
    Ref callback = check(PyCFunction_New(&on_done_def, capsule.get()));
    Ref added = check(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
    return future;
}

}  // namespace kestrune::py
