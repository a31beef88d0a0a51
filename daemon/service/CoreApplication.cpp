/*
 * Keeps one process-wide exit state behind a mutex: the handler, whether Exit was ever requested,
 * and whether a request still waits for a handler. Exit and SetExitHandler copy the handler under
 * the lock and call the copy only after releasing it, so a handler can re-enter either function
 * without deadlocking. A pending request is consumed by the first non-empty handler installed.
 */
#include "daemon/service/CoreApplication.h"

#include <mutex>
#include <utility>

namespace MossfeatherDaemon {

namespace {

struct State {
    std::mutex mutex;
    std::function<void()> handler;
    bool exitRequested = false;
    bool pending = false;  // an Exit no handler has run for
};

State& Current() {
    static State state;
    return state;
}

}  // namespace

void CoreApplication::SetExitHandler(std::function<void()> handler) {
    State& state = Current();
    std::function<void()> runNow;
    {
        std::lock_guard lock(state.mutex);
        state.handler = std::move(handler);
        // Only a non-empty handler consumes a pending Exit; installing an empty one leaves the
        // request pending.
        if (state.pending && state.handler) {
            state.pending = false;
            runNow = state.handler;
        }
    }
    if (runNow) {
        runNow();
    }
}

void CoreApplication::Exit() {
    State& state = Current();
    std::function<void()> handler;
    {
        std::lock_guard lock(state.mutex);
        // Set before the handler check, so ExitRequested reports true even while the request is
        // still waiting for a handler.
        state.exitRequested = true;
        if (!state.handler) {
            state.pending = true;
            return;
        }
        handler = state.handler;
    }
    handler();  // outside the lock: it may set another handler or call Exit again
}

bool CoreApplication::ExitRequested() {
    State& state = Current();
    std::lock_guard lock(state.mutex);
    return state.exitRequested;
}

void CoreApplication::Reset() {
    State& state = Current();
    std::lock_guard lock(state.mutex);
    state.handler = nullptr;
    state.exitRequested = false;
    state.pending = false;
}

}  // namespace MossfeatherDaemon
