#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace mossfeather {

// One running host per user: the first claims a Unix socket in the user's private runtime
// folder; a later one finds it there, asks the first to open its page again, and leaves.
// Only peers of the same user are heard.
class SingleInstance {
public:
    explicit SingleInstance(std::filesystem::path socketPath);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    enum class Outcome {
        First,     // this process is the one instance; Listen may follow
        Notified,  // another instance runs and has been asked to open its page
        Failed,    // neither (error says why)
    };
    Outcome Claim(std::string& error);
    // Calls onOpen (on the listening thread) for each later launch.
    void Listen(std::function<void()> onOpen);
    void Stop();

private:
    bool Notify();

    std::filesystem::path path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace mossfeather
