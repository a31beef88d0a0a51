#pragma once

#include <coroutine>
#include <exception>

#include "platform/Debug.h"

namespace mossfeather {

// Return type of a coroutine that runs on its own once started: nobody awaits or
// destroys it; its frame goes when it finishes. An exception escaping it is traced.
struct FireAndForget {
    struct promise_type {
        FireAndForget get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept {
            try {
                throw;
            } catch (const std::exception& e) {
                platform::DebugPrintf("Unhandled exception in coroutine: %s\n", e.what());
            } catch (...) {
                platform::DebugOutput("Unhandled exception in coroutine\n");
            }
        }
    };
};

}  // namespace mossfeather
