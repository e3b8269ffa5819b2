// _relay_http_testing: a Python module for the relay fallback tests only. It is built with the
// C++ tests and never installed. It lets pytest trust the test certificate authority, open a
// fallback's event stream directly, to read the frames its reader hands over, and read URLs as
// the relay client reads them.
#include <Python.h>

#include <map>
#include <memory>
#include <mutex>

#include "bind/args.h"
#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/gil.h"
#include "bind/method.h"
#include "bind/module.h"
#include "relay_core/src/relay_url.h"
#include "relay_core/src/transport/event_stream_transport.h"
#include "relay_core/src/transport/test_trust_hook.h"
#include "relay_core/src/whatwg_url.h"

namespace {

using namespace kestrune::relay;

// One stream opened by open_stream, shared between the registry and any call that is still using
// it. The when_ended callback captures its own shared_ptr copy of ended_by_itself rather than the
// record. That keeps the flag alive for the callback even after close_stream has dropped the
// record.
struct OpenStream {
    std::unique_ptr<EventStreamTransport> transport;
    // Starts false. In the shown code only the callback that open_stream registers sets it to
    // true.
    std::shared_ptr<std::atomic<bool>> ended_by_itself = std::make_shared<std::atomic<bool>>(false);
};

// Registry of open streams keyed by the handle returned to Python, with one mutex guarding both
// the map and next. Handles start at 1 and next only increases, so a closed handle's number is not
// handed out again.
struct Streams {
    std::mutex mutex;
    std::map<long long, std::shared_ptr<OpenStream>> open;
    long long next = 1;
};

// A function-local static, built on first use and shared by every function of the module.
Streams& streams() {
    static Streams s;
    return s;
}

// Converts the handle to an integer and looks it up under the lock. It returns a shared_ptr copy,
// so the stream stays alive after the lock is released even if close_stream erases it meanwhile.
// An unknown handle throws value_error("no such stream").
std::shared_ptr<OpenStream> find_stream(PyObject* handle) {
    const auto id = kestrune::py::to_i64(handle, "handle");
    std::lock_guard lock(streams().mutex);
    auto it = streams().open.find(id);
    if (it == streams().open.end()) throw kestrune::py::value_error("no such stream");
    return it->second;
}

// Takes one argument, pem, by position or keyword, and hands its text to
// testing::add_trusted_test_root; returns None.
PyObject* add_root(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return kestrune::py::boundary([&] {
        auto [pem] = kestrune::py::parse_arguments<1>("add_trusted_test_root", {"pem"}, args, nargs, kwnames);
        testing::add_trusted_test_root(kestrune::py::to_string(pem, "pem"));
        return kestrune::py::none();
    });
}

// Accepts no positional or keyword arguments at all.
PyObject* clear_roots(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return kestrune::py::boundary([&] {
        kestrune::py::no_arguments("clear_trusted_test_roots", nargs, kwnames);
        testing::clear_trusted_test_roots();
        return kestrune::py::none();
    });
}

// open_stream(protocol, base_url, device_token) -> handle; raises RuntimeError with the
// transport error's display text.
PyObject* open_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return kestrune::py::boundary([&] {
        auto [protocol_arg, base_arg, token_arg] = kestrune::py::parse_arguments<3>(
            "open_stream", {"protocol", "base_url", "device_token"}, args, nargs, kwnames);
        const std::string protocol = kestrune::py::to_string(protocol_arg, "protocol");
        const std::string base = kestrune::py::to_string(base_arg, "base_url");
        const std::string token = kestrune::py::to_string(token_arg, "device_token");
        // Only these two strings are accepted, and the check comes before any target is built or
        // connection attempted.
        if (protocol != "h2" && protocol != "http/1.1") throw kestrune::py::value_error("protocol is h2 or http/1.1");
        // The base URL fills both of the first two fields. The second becomes nullopt when base is
        // empty and a copy of base otherwise. The last field is computed from the token by
        // relay_id.
        FallbackTarget target{base, base.empty() ? std::nullopt : std::optional(base), token, relay_id(token)};
        // The open is run inside without_gil, as next_frame's wait and close_stream's reset are.
        auto outcome = kestrune::py::without_gil([&] {
            return open_event_stream(protocol == "h2" ? HttpProtocol::Http2PriorKnowledge : HttpProtocol::Http11Only,
                                     std::move(target));
        });
        // On failure nothing is registered and next is not advanced, so no handle is consumed.
        if (!outcome.ok()) throw kestrune::py::runtime_error(outcome.error().display());
        auto stream = std::make_shared<OpenStream>();
        stream->transport = std::move(outcome).value();
        // The callback is registered before the stream is published in the map, so no caller can
        // see a handle whose flag is not yet wired.
        stream->transport->reader->when_ended([flag = stream->ended_by_itself] { *flag = true; });
        // The lock covers only the id allocation and the insert, not the open above.
        std::lock_guard lock(streams().mutex);
        const long long id = streams().next++;
        streams().open.emplace(id, std::move(stream));
        // The handle reaches Python as a plain int.
        return kestrune::py::Ref(kestrune::py::check(PyLong_FromLongLong(id)));
    });
}

// next_frame(handle, timeout) -> bytes, or None when no frame came within timeout seconds or
// the stream has ended and every frame was taken.
PyObject* next_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return kestrune::py::boundary([&] {
        auto [handle, timeout_arg] =
            kestrune::py::parse_arguments<2>("next_frame", {"handle", "timeout"}, args, nargs, kwnames);
        auto stream = find_stream(handle);
        const double seconds = kestrune::py::to_f64(timeout_arg, "timeout");
        // Seconds become whole milliseconds by truncation: 0.0015 gives 1 ms and 0.0009 gives 0
        // ms.
        const auto timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        Frame frame;
        auto& frames = stream->transport->frame_rx;
        const auto status = kestrune::py::without_gil([&] { return frames.receive_for(timeout, frame); });
        // The status is not passed on, so a caller that gets None tells a timeout from an ended
        // stream through stream_state.
        if (status != FrameReceiver::Status::Received) return kestrune::py::none();
        // The frame's bytes are copied into a new Python bytes object of the same length.
        return kestrune::py::Ref(kestrune::py::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(frame.data()),
                                                                static_cast<Py_ssize_t>(frame.size()))));
    });
}

// stream_state(handle) -> (queued frames, reader ended, ended by itself)
PyObject* stream_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return kestrune::py::boundary([&] {
        auto [handle] = kestrune::py::parse_arguments<1>("stream_state", {"handle"}, args, nargs, kwnames);
        auto stream = find_stream(handle);
        // The count is cast to Py_ssize_t to match the "n" format.
        const auto queued = static_cast<Py_ssize_t>(stream->transport->frame_rx.queued());
        // The "O" format takes its own reference to Py_True or Py_False, so the borrowed
        // singletons can be passed directly.
        return kestrune::py::Ref(kestrune::py::check(Py_BuildValue("(nOO)", queued,
                                                   stream->transport->reader->ended() ? Py_True : Py_False,
                                                   stream->ended_by_itself->load() ? Py_True : Py_False)));
    });
}

// close_stream(handle): drops the transport record, which stops its reader.
PyObject* close_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return kestrune::py::boundary([&] {
        auto [handle] = kestrune::py::parse_arguments<1>("close_stream", {"handle"}, args, nargs, kwnames);
        const auto id = kestrune::py::to_i64(handle, "handle");
        // The record is moved out and erased while the lock is held, so its destruction below
        // happens after the lock is released.
        std::shared_ptr<OpenStream> stream;
        {
            std::lock_guard lock(streams().mutex);
            auto it = streams().open.find(id);
            if (it == streams().open.end()) throw kestrune::py::value_error("no such stream");
            stream = std::move(it->second);
            streams().open.erase(it);
        }
        // This destroys the transport only when it was the last reference; a stream copied out by
        // a concurrent find_stream lives until that call finishes.
        kestrune::py::without_gil([&] { stream.reset(); });
        return kestrune::py::none();
    });
}

// An absent value becomes None and a present one becomes a str.
kestrune::py::Ref optional_string(const std::optional<std::string>& text) {
    return text ? kestrune::py::from_string(*text) : kestrune::py::none();
}

// parse_url(text) -> (scheme, host, port, path, query), None for what is absent, or None when
// the text is not a URL.
PyObject* parse_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return kestrune::py::boundary([&] {
        auto [text] = kestrune::py::parse_arguments<1>("parse_url", {"text"}, args, nargs, kwnames);
        const auto url = parse_whatwg_url(kestrune::py::to_string(text, "text"));
        // Text that parse_whatwg_url rejects gives None rather than an exception.
        if (!url) return kestrune::py::none();
        // The port is converted only when present; otherwise it is None.
        kestrune::py::Ref port = url->port ? kestrune::py::Ref(kestrune::py::check(PyLong_FromLong(*url->port))) : kestrune::py::none();
        // Each part is held in a Ref, which owns its object. PyTuple_Pack takes its own reference
        // to each item, so the tuple stays valid once the array is gone.
        kestrune::py::Ref parts[] = {kestrune::py::from_string(url->scheme), optional_string(url->host), std::move(port),
                             kestrune::py::from_string(url->path), optional_string(url->query)};
        return kestrune::py::Ref(kestrune::py::check(PyTuple_Pack(5, parts[0].get(), parts[1].get(), parts[2].get(),
                                                  parts[3].get(), parts[4].get())));
    });
}

// The Python-visible names differ from the C++ function names for the trusted-root pair. The
// all-null last entry ends the table, and fill depends on it.
PyMethodDef functions[] = {
    {"parse_url", kestrune::py::fastcall<parse_url>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"add_trusted_test_root", kestrune::py::fastcall<add_root>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"clear_trusted_test_roots", kestrune::py::fastcall<clear_roots>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"open_stream", kestrune::py::fastcall<open_stream>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"next_frame", kestrune::py::fastcall<next_frame>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"stream_state", kestrune::py::fastcall<stream_state>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"close_stream", kestrune::py::fastcall<close_stream>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Walks the table until the sentinel's null name and registers each function on the module.
void fill(PyObject* module) {
    for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) kestrune::py::add_function(module, def);
}

// Runs fill through exec_with_body when the interpreter executes the module.
int exec_module(PyObject* m) { return kestrune::py::exec_with_body(m, fill); }

// Multi-phase initialisation: the interpreter creates the module object and then calls exec_module
// on it. The zero entry ends the slot list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// m_size is 0 and the method table here is null; the functions are added by fill through the exec
// slot instead.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_relay_http_testing", "Test-only access to the relay fallbacks.", 0, nullptr, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

// PyModuleDef_Init returns the definition itself; module creation and the exec slot follow under
// the interpreter's control.
PyMODINIT_FUNC PyInit__relay_http_testing() { return PyModuleDef_Init(&definition); }
