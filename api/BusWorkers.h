#pragma once

// The bus server's threads: one that runs tasks in order (signals, the reaper) and a bounded
// set of threads for calls answered off the event loop.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace MossfeatherDaemon::dbus {

// One thread that runs tasks in order.
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // False once stopped.
    bool Post(std::function<void()> task);
    // Runs what is queued, then ends the thread.
    void Stop();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// A thread per task, at most `limit` at once; Stop waits for all of them.
class CallWorkers {
public:
    explicit CallWorkers(std::size_t limit);
    ~CallWorkers();
    CallWorkers(const CallWorkers&) = delete;
    CallWorkers& operator=(const CallWorkers&) = delete;

    // False when stopped or at the limit; the task then does not run.
    bool Start(std::function<void()> task);
    // Refuses new tasks and joins every thread.
    void Stop();
    std::size_t Running();

private:
    void ReapFinished(std::unique_lock<std::mutex>& lock);

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::uint64_t> finished_;
    std::uint64_t next_ = 1;
    std::size_t running_ = 0;
    bool stopped_ = false;
};

}  // namespace MossfeatherDaemon::dbus
