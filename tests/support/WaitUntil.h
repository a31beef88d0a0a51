#pragma once

#include <chrono>
#include <thread>

namespace mossfeather::testing {

// Polls predicate until it holds. The patience only guards against a hang: code that
// works answers at once.
template <class Predicate>
bool WaitUntil(Predicate predicate,
               std::chrono::steady_clock::duration patience = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace mossfeather::testing
