// The _relay_core module body and the Python class RelayClient.
#include "relay_core/src/lib.h"

#include <Python.h>

#include <limits>

#include "bind/args.h"
#include "bind/async_bridge.h"
#include "bind/call_args.h"
#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/method.h"
#include "bind/module.h"
#include "bind/native_class.h"
#include "relay_core/src/noise.h"
#include "relay_core/src/relay_client.h"

namespace kestrune {

namespace {

using relay::RelayClientRecord;
using ClientClass = py::NativeClass<RelayClientRecord>;

// Maps the relay's three result kinds onto the bridge's outcomes: Ok carries no message, Failed
// becomes a RuntimeError with the relay's text, Panicked an internal failure with its text.
py::AsyncOutcome to_outcome(const relay::OperationResult& result) {
    switch (result.kind) {
        case relay::OperationResult::Kind::Ok: return {py::AsyncOutcome::Kind::Ok, {}};
        case relay::OperationResult::Kind::Failed: return {py::AsyncOutcome::Kind::RuntimeError, result.message};
        case relay::OperationResult::Kind::Panicked:
            return {py::AsyncOutcome::Kind::InternalFailure, result.message};
    }
    // Reached only if the kind holds a value outside the three enumerators.
    return {py::AsyncOutcome::Kind::InternalFailure, "unknown outcome"};
}

using StartOperation = relay::CancelOperation (*)(const RelayClientRecord&, relay::OperationDone);

// Starts the operation on the runtime behind a new future of the caller's loop. The client is
// borrowed only while its settings are copied.
PyObject* start_as_future(PyObject* self, const char* name, Py_ssize_t nargs, PyObject* kwnames, StartOperation start) {
    return py::boundary([&] {
        // The argument check runs first, before the client is borrowed or any work is spawned.
        py::no_arguments(name, nargs, kwnames);
        RelayClientRecord copy = ClientClass::shared(self).value();
        // The lambda owns the copied record; the bridge's deliver callback moves into the
        // completion callback, so a relay result reaches the future through to_outcome. The cancel
        // handle the start function returns goes back to the bridge.
        return py::spawn_future([copy = std::move(copy), start](py::Deliver deliver) -> py::CancelAction {
            return start(copy, [deliver = std::move(deliver)](relay::OperationResult result) {
                deliver(to_outcome(result));
            });
        });
    });
}

PyObject* connect(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    // connect and disconnect differ only in the name used for argument errors and the start
    // function passed.
    return start_as_future(self, "connect", nargs, kwnames, &relay::start_connect);
}

PyObject* disconnect(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return start_as_future(self, "disconnect", nargs, kwnames, &relay::start_disconnect);
}

// Properties: each borrows the client shared for the read.
template <class F>
PyObject* property(PyObject* self, F&& read) {
    return py::boundary([&] {
        // Each read runs inside py::boundary like the methods, and the borrow lasts only for the
        // call to read.
        auto client = ClientClass::shared(self);
        return read(client.value());
    });
}

// PyLong_FromUnsignedLongLong keeps values above the signed 64-bit range positive.
py::Ref from_u64(std::uint64_t v) { return py::check(PyLong_FromUnsignedLongLong(v)); }

PyObject* active_transport(PyObject* self, void*) {
    return property(self, [](const RelayClientRecord& c) {
        // The connected flag is checked first, so a disconnected client reports an empty string
        // whatever transport kind the shared state still holds.
        if (!c.shared->connected.load()) return py::from_string("");
        return py::from_string(std::string(relay::transport_label(c.shared->transport_kind())));
    });
}
PyObject* is_connected(PyObject* self, void*) {
    return property(self, [](const RelayClientRecord& c) { return py::from_bool(c.shared->connected.load()); });
}
PyObject* relay_url(PyObject* self, void*) {
    return property(self, [](const RelayClientRecord& c) { return py::from_string(c.relay_url); });
}
PyObject* local_port(PyObject* self, void*) {
    return property(self, [](const RelayClientRecord& c) { return from_u64(c.local_port); });
}
PyObject* bytes_relayed(PyObject* self, void*) {
    // Counters live in state shared with the running connection and are read with atomic loads, so
    // each read is one consistent value.
    return property(self, [](const RelayClientRecord& c) { return from_u64(c.shared->bytes_relayed.load()); });
}
PyObject* streams_active(PyObject* self, void*) {
    return property(self, [](const RelayClientRecord& c) { return from_u64(c.shared->streams_active.load()); });
}
PyObject* uptime_seconds(PyObject* self, void*) {
    return property(self, [](const RelayClientRecord& c) {
        // Stays 0.0 unless a start time is recorded and the connected flag is set.
        double seconds = 0.0;
        const auto since = c.shared->connected_at();
        if (since && c.shared->connected.load()) {
            // A negative difference is clamped to zero, so a start time later than now reads as
            // 0.0.
            const auto elapsed = std::max(relay::RelayShared::Clock::now() - *since, relay::RelayShared::Clock::duration{});
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
            // Whole seconds and the nanosecond remainder convert separately so the remainder keeps
            // precision: 3,500,000,000 ns gives 3 + 500,000,000 / 1e9 = 3.5.
            seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
        }
        return py::check(PyFloat_FromDouble(seconds));
    });
}
PyObject* is_noise_encrypted(PyObject* self, void*) {
    return property(self, [](const RelayClientRecord& c) { return py::from_bool(c.shared->is_noise_encrypted()); });
}
PyObject* needs_reconnect(PyObject* self, void*) {
    return property(self, [](const RelayClientRecord& c) { return py::from_bool(c.shared->needs_reconnect.load()); });
}

// Each docstring opens with name($self) then --, the CPython form from which the text signature is
// read; the all-null entry ends the table.
PyMethodDef client_methods[] = {
    {"connect", py::fastcall<connect>(), METH_FASTCALL | METH_KEYWORDS,
     "connect($self)\n--\n\nConnect to the relay server.\n\nTransport negotiation order:\n1. WSS (5 s timeout) \u2014 "
     "primary.\n2. HTTP/2 SSE \u2014 fallback when WSS is blocked by a corporate firewall.\n3. HTTP/1.1 chunked \u2014 "
     "last resort when HTTP/2 is also intercepted.\n\nIf `server_pubkey` was provided at construction, performs a "
     "Noise NK\nhandshake immediately after the WebSocket upgrade (M2 mode).\n\nReturns when the connection (and "
     "optional handshake) is established.\nRaises `RuntimeError` if all transports fail."},
    {"disconnect", py::fastcall<disconnect>(), METH_FASTCALL | METH_KEYWORDS,
     "disconnect($self)\n--\n\nDisconnect from the relay server.\n\nPerforms a clean RFC 6455 \u00a77.1 WebSocket "
     "closing handshake:\n  1. Aborts the token-refresh background task (M5).\n  2. Sends a CLOSE frame to the "
     "server.\n  3. Waits up to 500 ms for the server's echoed CLOSE frame.\n  4. Drops the connection and marks "
     "the client as disconnected."},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter slot is null, so all these attributes are read-only from Python; the all-null entry
// ends the table.
PyGetSetDef client_properties[] = {
    {"active_transport", active_transport, nullptr,
     "The transport currently in use: `\"wss\"`, `\"http2-sse\"`, or `\"http1-chunked\"`.\n\nReturns an empty "
     "string when not connected.",
     nullptr},
    {"is_connected", is_connected, nullptr, "Whether the client is currently connected.", nullptr},
    {"relay_url", relay_url, nullptr, "The relay URL this client connects to.", nullptr},
    {"local_port", local_port, nullptr, "The local port being forwarded.", nullptr},
    {"bytes_relayed", bytes_relayed, nullptr, "Total bytes relayed through this connection.", nullptr},
    {"streams_active", streams_active, nullptr, "Number of active yamux streams (M3+, returns 0 for M1).", nullptr},
    {"uptime_seconds", uptime_seconds, nullptr, "Connection uptime in seconds.", nullptr},
    {"is_noise_encrypted", is_noise_encrypted, nullptr,
     "Whether Noise NK encryption is active on this connection (M2 mode).\n\nReturns True only after a successful "
     "Noise handshake \u2014 confirming that\nall relay traffic is end-to-end encrypted and the VPS cannot read "
     "payloads.",
     nullptr},
    {"needs_reconnect", needs_reconnect, nullptr,
     "Whether the client needs to be reconnected (e.g. token refresh failed).\n\nThe Python layer should poll this "
     "after `connect()` returns and\nre-call `connect()` when it becomes True.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class's items as its documentation lists them: the two methods are not side by side.
const char* const client_item_order[] = {
    "connect", "active_transport", "disconnect", "is_connected", "relay_url", "local_port", "bytes_relayed",
    "streams_active", "uptime_seconds", "is_noise_encrypted", "needs_reconnect", nullptr,
};

struct MakeClient {
    RelayClientRecord operator()(PyObject* args, PyObject* kwargs) const {
        // Positional order of the constructor's parameters, matching the signature in the class
        // docstring.
        static constexpr std::array<const char*, 5> names = {"relay_url", "device_token", "local_port",
                                                             "server_pubkey", "reconnect_jitter_max_secs"};
        // The 3 matches the three required names of that signature, leaving server_pubkey and
        // reconnect_jitter_max_secs optional.
        const auto a = py::parse_call_arguments("RelayClient", names, args, kwargs, 3);
        RelayClientRecord record;
        record.relay_url = py::to_string(a[0], "relay_url");
        record.device_token = py::to_string(a[1], "device_token");
        const std::int64_t port = py::to_i64(a[2], "local_port");
        // The port is read as a signed 64-bit integer and range-checked before narrowing, so -1 or
        // 70000 raise an overflow error instead of wrapping into a uint16_t.
        if (port < 0 || port > 65535) throw py::overflow_error(py::kOutOfRange);
        record.local_port = static_cast<std::uint16_t>(port);
        // An absent or None key leaves server_pubkey unset, the unencrypted mode the class
        // docstring describes.
        if (a[3] != nullptr && a[3] != Py_None) record.server_pubkey = py::to_string(a[3], "server_pubkey");
        // An omitted jitter defaults to 30 seconds.
        const std::uint64_t jitter_secs = a[4] != nullptr ? py::to_u64(a[4], "reconnect_jitter_max_secs") : 30;
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // Seconds become milliseconds with saturation: max / 1000 is 18446744073709551, so 30
        // gives 30000 ms and any larger input than that limit gives the maximum instead of
        // wrapping.
        record.reconnect.jitter_max_ms = jitter_secs > max / 1000 ? max : jitter_secs * 1000;
        return record;
    }
};

PyTypeObject* client_type() {
    // A function-local static, so the spec is built on the first call and reused after it.
    static const py::ClassSpec spec{
        "builtins.RelayClient",
        "RelayClient(relay_url, device_token, local_port, server_pubkey=None, reconnect_jitter_max_secs=30)\n--\n\n"
        "Relay client that connects to the Kestrune relay server via WebSocket.\n\nM2 behaviour: if `server_pubkey` "
        "is provided, performs a Noise NK handshake\nimmediately after the WebSocket upgrade. All subsequent frames "
        "are encrypted\nwith AESGCM-256 \u2014 the relay server (VPS) cannot read payload contents.\n\nIf "
        "`server_pubkey` is None, operates in M1 mode (unencrypted, for\ndevelopment and backward compatibility "
        "during relay server rollout).\n\nReconnection uses exponential backoff with uniform random jitter to "
        "prevent\nthundering herd when the relay server restarts (see `ReconnectConfig`).",
        client_methods, client_properties, client_item_order};
    return ClientClass::type(spec, MakeClient{});
}

PyObject* get_active_transport(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        const auto a = py::parse_arguments("get_active_transport", std::array{"client"}, args, nargs, kwnames);
        // The explicit type check runs before ClientClass::shared, so a wrong argument raises a
        // TypeError naming the given type.
        if (!PyObject_TypeCheck(a[0], client_type())) {
            throw py::type_error(std::string("argument 'client': '") + Py_TYPE(a[0])->tp_name +
                                   "' object cannot be converted to 'RelayClient'");
        }
        auto client = ClientClass::shared(a[0]);
        // Converts the shared state's current transport kind to its label.
        return py::from_string(std::string(relay::transport_label(client.value().shared->transport_kind())));
    });
}

PyObject* generate_relay_keypair(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        py::no_arguments("generate_relay_keypair", nargs, kwnames);
        // The fixed protocol name is parsed first; a parse failure is passed on in the keypair's
        // error slot, so both failures surface as one RuntimeError with the Noise init prefix.
        auto params = relay::noise::parse_params(relay::noise::kProtocolName);
        auto pair = params ? relay::noise::generate_keypair(*params)
                           : Result<relay::noise::KeyPair, std::string>(err(params.error()));
        if (!pair) throw py::runtime_error("Keypair generation failed: Noise init error: " + pair.error());
        // The private key comes first in the tuple, then the public key, each as 64 lower-case hex
        // digits for 32 bytes.
        py::Ref private_hex = py::from_string(relay::encode_hex(pair->private_key));
        py::Ref public_hex = py::from_string(relay::encode_hex(pair->public_key));
        // PyTuple_Pack takes its own references, so the two Refs can release theirs when the
        // lambda returns.
        return py::check(PyTuple_Pack(2, private_hex.get(), public_hex.get()));
    });
}

PyMethodDef get_active_transport_def = {
    "get_active_transport", py::fastcall<get_active_transport>(), METH_FASTCALL | METH_KEYWORDS,
    "get_active_transport(client)\n--\n\nReturn the label of the active transport for the given `RelayClient`.\n\n"
    "Exposed to Python so `kestrune doctor` can report which transport is in use\nwithout reaching into the struct "
    "internals.\n\nReturns `\"wss\"`, `\"http2-sse\"`, `\"http1-chunked\"`, or `\"\"` (not connected)."};

PyMethodDef generate_relay_keypair_def = {
    "generate_relay_keypair", py::fastcall<generate_relay_keypair>(), METH_FASTCALL | METH_KEYWORDS,
    "generate_relay_keypair()\n--\n\nGenerate a Curve25519 keypair for the relay server.\n\nReturns "
    "`(private_key_hex, public_key_hex)`. Run this on the VPS once,\nstore private_key_hex in the server "
    "environment, and publish public_key_hex\nso devices can verify the server's identity."};

}  // namespace

void fill_relay_module(PyObject* module) {
    // Registers the class, two constants and two functions; RelayClient is the same type object
    // that get_active_transport checks against.
    py::add(module, "RelayClient", py::Ref::borrow(reinterpret_cast<PyObject*>(client_type())));
    py::add(module, "RELAY_VERSION", py::from_string("0.1.0"));
    py::add(module, "NATIVE_RELAY_AVAILABLE", py::from_bool(true));
    py::add_function(module, &generate_relay_keypair_def);
    py::add_function(module, &get_active_transport_def);
}

}  // namespace kestrune
