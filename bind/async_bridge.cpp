#include "bind/async_bridge.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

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

// One spawned operation as the loop sees it: the start function until the loop's next turn,
// then the cancel action that start returned. Owned by a capsule that both callbacks share.
struct Launch {
    std::function<CancelAction(Deliver)> start;
    std::shared_ptr<PendingFuture> pending;
    CancelAction cancel;
};

constexpr const char* kLaunchCapsule = "kestrune.launch";

Launch* launch_of(PyObject* capsule) { return static_cast<Launch*>(PyCapsule_GetPointer(capsule, kLaunchCapsule)); }

// Sets the Python error in flight as the future's exception.
PyObject* fail_future(PyObject* future) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref error = Ref::steal(value);
    Ref error_type = Ref::steal(type);
    Ref error_traceback = Ref::steal(traceback);
    return PyObject_CallMethod(future, "set_exception", "O", error.get());
}

// Run by the loop on its next turn: the work starts unless the future was cancelled (or is
// otherwise done) by then, so an operation cancelled before its first run does nothing at all.
PyObject* on_start(PyObject* capsule, PyObject*) {
    Launch* launch = launch_of(capsule);
    if (launch == nullptr) return nullptr;
    auto start = std::exchange(launch->start, nullptr);
    auto pending = std::exchange(launch->pending, nullptr);
    if (!start || !pending) Py_RETURN_NONE;
    Ref future = pending->future;
    Ref done = Ref::steal(PyObject_CallMethod(future.get(), "done", nullptr));
    if (!done) return nullptr;
    if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
    try {
        launch->cancel = start([pending](AsyncOutcome outcome) { deliver(*pending, outcome); });
    } catch (...) {
        set_error_from_current_exception();
        return fail_future(future.get());
    }
    Py_RETURN_NONE;
}

PyMethodDef on_start_def = {"_start_future_work", on_start, METH_NOARGS, nullptr};

// The done callback: runs the cancel action when the future was cancelled after its work began.
PyObject* on_done(PyObject* capsule, PyObject* future) {
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get())) {
        Launch* launch = launch_of(capsule);
        if (launch == nullptr) return nullptr;
        if (!launch->cancel) Py_RETURN_NONE;
        try {
            launch->cancel();
        } catch (...) {
            set_error_from_current_exception();
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef on_done_def = {"_on_future_done", on_done, METH_O, nullptr};

void destroy_launch(PyObject* capsule) { std::unique_ptr<Launch>(launch_of(capsule)); }

}  // namespace

Ref spawn_future(std::function<CancelAction(Deliver)> start) {
    register_gate_hook();
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    Ref loop = check(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    Ref contextvars = check(PyImport_ImportModule("contextvars"));
    Ref context = check(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
    Ref future = check(PyObject_CallMethod(loop.get(), "create_future", nullptr));

    auto launch = std::make_unique<Launch>();
    launch->start = std::move(start);
    launch->pending = std::make_shared<PendingFuture>();
    launch->pending->loop = loop;
    launch->pending->future = future;
    launch->pending->context = context;
    Ref capsule = check(PyCapsule_New(launch.get(), kLaunchCapsule, destroy_launch));
    (void)launch.release();  // owned by the capsule now
    Ref on_done_fn = check(PyCFunction_New(&on_done_def, capsule.get()));
    Ref added = check(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done_fn.get()));
    Ref on_start_fn = check(PyCFunction_New(&on_start_def, capsule.get()));
    Ref scheduled = check(PyObject_CallMethod(loop.get(), "call_soon", "O", on_start_fn.get()));
    return future;
}

}  // namespace kestrune::py
