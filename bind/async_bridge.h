// The bridge from work on the asynchronous runtime to asyncio futures.
//
// spawn_future() creates a future on the calling thread's running event loop (raising
// asyncio's own RuntimeError when none runs, before anything starts) and has the loop start the
// work on its next turn, unless the future has been cancelled by then: a future cancelled right
// after the call (or a task group cancelled at start-up) starts nothing.
// The work delivers its outcome once, from any thread; the outcome reaches the future through
// loop.call_soon_threadsafe, in the caller's context. A future that was cancelled meanwhile is
// left alone, and one whose loop has closed is dropped quietly. Cancelling the future runs the
// cancel action that start() returned. The work itself runs wherever start() puts it (the
// relay's process-wide runtime).
#pragma once

#include <Python.h>

#include <functional>
#include <string>

#include "bind/ref.h"

namespace kestrune::py {

struct AsyncOutcome {
    enum class Kind { Ok, RuntimeError, InternalFailure } kind = Kind::Ok;
    std::string message;
};
using Deliver = std::function<void(AsyncOutcome)>;
using CancelAction = std::function<void()>;

// On success the future's result is None.
Ref spawn_future(std::function<CancelAction(Deliver)> start);

}  // namespace kestrune::py
