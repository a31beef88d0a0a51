#pragma once

#include <functional>

namespace MossfeatherDaemon {

// The daemon's serving loop as the API objects see it: Exit asks it to end. The program's
// entry sets the handler that stops its loop.
class CoreApplication {
public:
    // Installs what ends the loop (an empty handler removes it). An Exit that came before
    // any handler was set is remembered: the new handler then runs at once.
    static void SetExitHandler(std::function<void()> handler);
    // Runs the handler on the calling thread, or remembers the request until one is set.
    static void Exit();
    // Whether Exit has been called since the start (or the last Reset).
    static bool ExitRequested();
    // Forgets the handler and any Exit (tests).
    static void Reset();
};

}  // namespace MossfeatherDaemon
