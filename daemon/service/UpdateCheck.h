#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Executor.h"

namespace mossfeather {

// The version this program is.
inline constexpr const char* kOwnVersion = "1.5.0.0";
// The largest version document read; a longer body is no answer.
inline constexpr std::size_t kMaxVersionDocumentBytes = 64 * 1024;

// The libcurl write callback: appends size * count bytes to target and returns that count,
// or returns 0 (which ends the transfer) when target would grow past
// kMaxVersionDocumentBytes.
std::size_t WriteToString(char* data, std::size_t size, std::size_t count, std::string* target);

// The Windows version that a version document names: the text that begins 14 characters
// after "versionWin" and ends before the next quote (or with the text). None when the key
// is missing, fewer than 14 characters follow it, or the version is empty. The body counts
// up to its first NUL byte.
std::optional<std::string> VersionFromDocument(std::string_view body);

// Shows the two-line toast of the resource keys titleKey and messageKey.
using ShowToast = std::function<void(const std::string& titleKey, const std::string& messageKey)>;

// One update check: fetches the version document and compares its version with this
// program's. Another version shows the update toast and sets updateAvailable; the same
// version clears it. A failed request (no answer, a libcurl error, a status other than
// 2xx) or a document without a version changes nothing.
struct UpdateCheckOptions {
    std::string url;  // settings::UpdateDocumentUrl() when empty
    std::chrono::milliseconds timeLimit{10'000};
};

class UpdateChecker {
public:
    using Options = UpdateCheckOptions;

    UpdateChecker(std::atomic<bool>& updateAvailable, ShowToast showToast, Options options = {});

    void CheckForUpdate();
    // Ends a check in progress (libcurl looks at least once a second) and every later one.
    void Cancel() { cancelled_ = true; }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<bool>& updateAvailable_;
    ShowToast showToast_;
    Options options_;
};

// How PeriodicTask waits between runs. Stop ends a wait at once, also one to come.
class PeriodicWait {
public:
    virtual ~PeriodicWait() = default;
    virtual platform::TimePoint Now() = 0;
    virtual bool Stopped() = 0;
    // False when stopped (before or during the wait).
    virtual bool WaitUntil(platform::TimePoint deadline) = 0;
    virtual void Stop() = 0;
};

// Waits on the steady clock.
class SteadyWait final : public PeriodicWait {
public:
    platform::TimePoint Now() override { return std::chrono::steady_clock::now(); }
    bool Stopped() override;
    bool WaitUntil(platform::TimePoint deadline) override;
    void Stop() override;

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
};

// Runs task after firstDelay and then every interval (measured from each run's start; no
// wait when a run took longer), until the wait is stopped. A run in progress finishes
// first; none starts once stopped.
void PeriodicTask(const std::function<void()>& task, std::uint32_t intervalMilliseconds,
                  PeriodicWait& wait, std::uint32_t firstDelayMilliseconds = 0);

// A thread running PeriodicTask; destruction stops its wait and joins it.
class PeriodicThread {
public:
    PeriodicThread(std::function<void()> task, std::uint32_t intervalMilliseconds,
                   std::unique_ptr<PeriodicWait> wait = std::make_unique<SteadyWait>(),
                   std::uint32_t firstDelayMilliseconds = 0);
    ~PeriodicThread() { Stop(); }
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    // Stops the wait and joins the thread (after a run in progress).
    void Stop();

private:
    std::unique_ptr<PeriodicWait> wait_;
    std::thread thread_;
};

// Twelve hours.
inline constexpr std::uint32_t kUpdateCheckInterval = 43'200'000;
// The daemon's first check waits this long, so that it answers its first clients before
// the check loads libcurl and what libcurl pulls in.
inline constexpr std::uint32_t kUpdateCheckStartDelay = 10'000;

}  // namespace mossfeather
