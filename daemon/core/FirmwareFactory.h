#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Executor.h"
#include "platform/HttpClient.h"
#include "platform/Settings.h"

namespace mossfeather {

// Turns a firmware request into an image file.
class FirmwareFactory {
public:
    // The full path of the image built from the request JSON, or nothing on any failure.
    virtual std::optional<std::string> Build(std::string_view request) = 0;
    // Build with an empty request.
    virtual std::optional<std::string> Build() = 0;

protected:
    ~FirmwareFactory() = default;
};

// The one process-wide lock of the image file. A plain build holds it for the build; a flash
// holds it from its build to the end of the write, so no other build replaces the image
// meanwhile. The same thread may take it again (the flash's own build does).
class FirmwareImageLock {
public:
    FirmwareImageLock();
    // Takes the lock only if it is free now (or already held by this thread).
    explicit FirmwareImageLock(std::try_to_lock_t);
    bool OwnsLock() const { return lock_.owns_lock(); }
    FirmwareImageLock(const FirmwareImageLock&) = delete;
    FirmwareImageLock& operator=(const FirmwareImageLock&) = delete;

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// Where built images go: "mossfeather.hex" in the per-user data folder.
std::filesystem::path LocalFirmwarePath();

// A job id goes into a URL only when it is non-empty, at most 128 characters of letters,
// digits, ".", "_" and "-", and not a dot segment ("." or "..").
bool IsSafeJobId(std::string_view id);

// What a build talks to; every member left empty takes the process's default.
struct FirmwareBuildEnvironment {
    platform::HttpClient* http = nullptr;    // libcurl
    const platform::Clock* clock = nullptr;  // steady clock
    platform::Sleeper* sleeper = nullptr;    // real sleeps
    std::function<bool()> cancelRequested;   // never cancelled
    std::string baseUrl;                     // settings::CompileServiceBaseUrl()
    std::filesystem::path imagePath;         // LocalFirmwarePath()
};

// Builds the image with the remote compile service: submits the request, polls the job until
// it has finished and downloads the image. The download counts only when it was answered
// with a 2xx status and is a valid Intel HEX file; it is written to a temporary file and
// renamed over the image path only then, so a failed build never leaves a broken image.
class FirmwareFactoryWindowsQmkApi final : public FirmwareFactory {
public:
    static constexpr std::chrono::seconds kPollPeriod{5};
    static constexpr std::chrono::seconds kPollLimit{60};

    explicit FirmwareFactoryWindowsQmkApi(FirmwareBuildEnvironment environment = {});
    // It may refer to its own default members: never copied or moved.
    FirmwareFactoryWindowsQmkApi(const FirmwareFactoryWindowsQmkApi&) = delete;
    FirmwareFactoryWindowsQmkApi& operator=(const FirmwareFactoryWindowsQmkApi&) = delete;

    // Blocks for the whole exchange. Holds the FirmwareImageLock while it runs. Throws only
    // when the image's folder is missing and cannot be created.
    std::optional<std::string> Build(std::string_view request) override;
    std::optional<std::string> Build() override;

private:
    std::optional<std::string> SubmitJob(const std::string& compileUrl, std::string_view request);
    bool AwaitFinished(const std::string& jobUrl);
    bool Download(const std::string& imageUrl);

    // Each exchange is bounded (30 s unless the settings say otherwise), well below the
    // polling limit.
    platform::CurlHttpClient defaultHttp_{{.connectTimeout = std::chrono::seconds(10),
                                           .transferTimeout = settings::CompileServiceTimeout()}};
    platform::SteadyClock defaultClock_;
    platform::ThreadSleeper defaultSleeper_;
    platform::HttpClient& http_;
    const platform::Clock& clock_;
    platform::Sleeper& sleeper_;
    std::function<bool()> cancelRequested_;
    std::string baseUrl_;
    std::filesystem::path imagePath_;
};

}  // namespace mossfeather
