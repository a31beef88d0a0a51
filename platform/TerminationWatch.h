#pragma once

// Turns SIGTERM and SIGINT into a call on a thread of its own, so that a program ends
// through its ordinary shutdown. The signals must be blocked in every thread (BlockSignals
// before any thread starts); the watch takes them with sigwait.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace mossfeather::platform {

class TerminationWatch {
public:
    static void BlockSignals() {
        const sigset_t set = Signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    // onSignal runs on the watch's thread at each signal.
    explicit TerminationWatch(std::function<void()> onSignal)
        : onSignal_(std::move(onSignal)), thread_([this] {
              const sigset_t set = Signals();
              for (;;) {
                  int signal = 0;
                  if (sigwait(&set, &signal) != 0 || done_) {
                      return;
                  }
                  onSignal_();
              }
          }) {}

    ~TerminationWatch() {
        done_ = true;
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

private:
    static sigset_t Signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        return set;
    }

    std::function<void()> onSignal_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace mossfeather::platform
