/*
 * Fetches a version document with libcurl, takes the Windows version out of it and compares it
 * with kOwnVersion, reporting through the shared updateAvailable flag and an optional toast
 * callback. cancelled_ reaches a running transfer through libcurl's progress callback, so Cancel
 * from another thread ends it. PeriodicTask repeats a task, taking each deadline before the run; a
 * PeriodicWait's Stop wakes the waiting thread so PeriodicThread can join it.
 */
#include "daemon/service/UpdateCheck.h"

#include <cstring>
#include <exception>
#include <memory>

#include "platform/CurlLibrary.h"
#include "platform/Debug.h"
#include "platform/Settings.h"

namespace mossfeather {

std::size_t WriteToString(char* data, std::size_t size, std::size_t count, std::string* target) {
    const std::size_t bytes = size * count;
    // Testing against the room left keeps this free of overflow, as target never exceeds the
    // bound: with 65,000 bytes held, a 1,000-byte chunk is more than the 536 left, so 0 is
    // returned and easy_perform fails.
    if (bytes > kMaxVersionDocumentBytes - target->size()) {
        return 0;
    }
    target->append(data, bytes);
    return bytes;
}

std::optional<std::string> VersionFromDocument(std::string_view body) {
    body = body.substr(0, body.find('\0'));
    constexpr std::string_view kKey = "versionWin";
    constexpr std::size_t kValueOffset = 14;  // the key, a quote, a colon, a blank, a quote
    const std::size_t at = body.find(kKey);
    // The first match of the key is used; the size test keeps the substr in range, and exactly 14
    // characters after the key give an empty version.
    if (at == std::string_view::npos || body.size() - at < kValueOffset) {
        return std::nullopt;
    }
    std::string_view version = body.substr(at + kValueOffset);
    version = version.substr(0, version.find('"'));
    if (version.empty()) {
        return std::nullopt;
    }
    return std::string(version);
}

UpdateChecker::UpdateChecker(std::atomic<bool>& updateAvailable, ShowToast showToast,
                             Options options)
    : updateAvailable_(updateAvailable),
      showToast_(std::move(showToast)),
      options_(std::move(options)) {
    if (options_.url.empty()) {
        options_.url = settings::UpdateDocumentUrl();
    }
}

void UpdateChecker::CheckForUpdate() {
    if (cancelled_) {
        return;
    }
    const platform::CurlLibrary* const api = platform::Curl();
    if (!api) {
        return;
    }
    struct EasyDeleter {
        void operator()(CURL* curl) const { platform::Curl()->easy_cleanup(curl); }
    };
    std::unique_ptr<CURL, EasyDeleter> curl(api->easy_init());
    if (!curl) {
        return;
    }
    CURL* h = curl.get();
    std::string body;
    api->easy_setopt(h, CURLOPT_URL, options_.url.c_str());
    api->easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    api->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeLimit.count()));
    api->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Timeouts must not raise SIGALRM: this runs beside other threads.
    api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteToString);
    api->easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // Progress reporting must be on for the callback below to run; its return of 1 once cancelled_
    // is set aborts the transfer.
    api->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    api->easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_);
    api->easy_setopt(
        h, CURLOPT_XFERINFOFUNCTION,
        +[](void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            return static_cast<std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
        });

    // A transfer cut by the time limit or the size bound is no answer, whatever arrived.
    if (api->easy_perform(h) != CURLE_OK) {
        return;
    }
    long status = 0;
    api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl.reset();
    // A status easy_getinfo did not fill stays 0 and is rejected here.
    if (status < 200 || status > 299) {
        return;
    }
    const std::optional<std::string> version = VersionFromDocument(body);
    if (!version) {
        return;
    }
    // Versions are compared as whole strings, so any other one, older or newer, counts as an
    // update.
    if (*version == kOwnVersion) {
        updateAvailable_ = false;
        return;
    }
    // A throwing callback is logged and the flag is still set; exceptions not derived from
    // std::exception pass on.
    if (showToast_) {
        try {
            showToast_("UpdateAvailableTitle", "UpdateAvailableMessage");
        } catch (const std::exception& error) {
            platform::DebugPrintf("update toast failed: %s\n", error.what());
        }
    }
    updateAvailable_ = true;
}

bool SteadyWait::WaitUntil(platform::TimePoint deadline) {
    std::unique_lock lock(mutex_);
    // The predicate skips spurious wakeups and makes a Stop that came before the wait return at
    // once.
    stopped_.wait_until(lock, deadline, [this] { return stop_; });
    return !stop_;
}

bool SteadyWait::Stopped() {
    std::lock_guard lock(mutex_);
    return stop_;
}

void SteadyWait::Stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // stop_ changes under the mutex, so a waiter cannot test it and then miss this notification.
    stopped_.notify_all();
}

void PeriodicTask(const std::function<void()>& task, std::uint32_t intervalMilliseconds,
                  PeriodicWait& wait, std::uint32_t firstDelayMilliseconds) {
    if (firstDelayMilliseconds > 0 &&
        !wait.WaitUntil(wait.Now() + std::chrono::milliseconds(firstDelayMilliseconds))) {
        return;
    }
    while (!wait.Stopped()) {
        // Taken before the task runs: a run longer than the interval leaves the deadline passed,
        // and the next run starts without waiting, though a Stop is still seen.
        const platform::TimePoint deadline =
            wait.Now() + std::chrono::milliseconds(intervalMilliseconds);
        task();
        if (!wait.WaitUntil(deadline)) {
            return;
        }
    }
}

PeriodicThread::PeriodicThread(std::function<void()> task, std::uint32_t intervalMilliseconds,
                               std::unique_ptr<PeriodicWait> wait,
                               std::uint32_t firstDelayMilliseconds)
    : wait_(std::move(wait)) {
    // wait_ is set before the thread starts, and the destructor's Stop joins the thread before
    // either member is destroyed.
    thread_ =
        std::thread([this, task = std::move(task), intervalMilliseconds, firstDelayMilliseconds] {
            PeriodicTask(task, intervalMilliseconds, *wait_, firstDelayMilliseconds);
        });
}

void PeriodicThread::Stop() {
    wait_->Stop();
    // The joinable test lets Stop run twice, as an explicit Stop followed by the destructor does.
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace mossfeather
