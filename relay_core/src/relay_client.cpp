/*
 * Wraps connect and disconnect as operation bodies on the process-wide runtime, and returns a
 * closure that cancels the work.
 */
#include "relay_core/src/relay_client.h"

#include "relay_core/src/connect.h"
#include "relay_core/src/runtime.h"

namespace kestrune::relay {

namespace {

CancelOperation start_on_runtime(OperationBody body, OperationDone done) {
    OperationHandle handle = OperationHandle::start(runtime_executor(), body, std::move(done));
    // The closure's copy of the handle keeps the control alive for as long as the caller may still
    // cancel.
    return [handle] { handle.cancel(); };
}

}  // namespace

CancelOperation start_connect(const RelayClientRecord& client, OperationDone done) {
    return start_on_runtime(
        [settings = connect_settings(client)](std::shared_ptr<OperationControl> control) {
            return connect_relay(settings, std::move(control));
        },
        std::move(done));
}

CancelOperation start_disconnect(const RelayClientRecord& client, OperationDone done) {
    return start_on_runtime(
        [shared = client.shared](std::shared_ptr<OperationControl> control) {
            return disconnect_relay(shared, std::move(control));
        },
        std::move(done));
}

}  // namespace kestrune::relay
