/*
 * Builds a firmware image through a remote compile service and leaves it at a fixed path. Build
 * takes the process-wide image lock and makes sure the image folder exists. It then runs
 * SubmitJob, AwaitFinished and Download in that order, and a failure at any step ends the build
 * with nothing. SubmitJob posts the request and vets the returned job id before any URL uses it.
 * AwaitFinished polls the job with the injected clock and sleeper. Download fetches into a
 * temporary file beside the image, checks it as a flash image and renames it into place.
 */
#include "daemon/core/FirmwareFactory.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "daemon/core/FlashingFlows.h"
#include "daemon/core/IntelHex.h"
#include "platform/Debug.h"
#include "platform/Settings.h"

namespace mossfeather {

using platform::DebugOutput;
using platform::DebugPrintf;

namespace {

// A function-local static, so the mutex exists on first use whatever the order of static
// initialisation. It is recursive because one thread may take it twice.
std::recursive_mutex& ImageMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// ASCII ranges only, so no '/', '?', '%' or other character can change the URL the id is appended
// to.
bool IsJobIdChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Removes the temporary download unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    // An empty path means Release was called, so nothing is unlinked.
    ~TemporaryFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Called once the file has been renamed into place, so the destructor leaves that name alone.
    void Release() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// Example: for /data/mossfeather.hex the pattern is /data/.mossfeather.hex.XXXXXX, and mkstemp
// creates the file with a unique suffix in place of the six X's. Keeping it in the target's folder
// keeps the later rename on one filesystem.
std::optional<TemporaryFile> CreateTemporaryBeside(const std::filesystem::path& target) {
    std::string name = ".";
    name += target.filename().string();
    name += ".XXXXXX";
    std::string pattern = target.parent_path() / name;
    // mkstemp writes the chosen name back into the buffer, hence the mutable data() of a local
    // string.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return std::nullopt;
    }
    ::close(fd);
    return std::optional<TemporaryFile>(std::in_place, pattern);
}

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Reads every byte of the file. The extra parentheses keep this from being parsed as a
    // function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() means a read error. Reaching the end just sets eofbit, which is the normal way
    // out here.
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

FirmwareImageLock::FirmwareImageLock() : lock_(ImageMutex()) {}

// The lock may not be held afterwards; callers check OwnsLock().
FirmwareImageLock::FirmwareImageLock(std::try_to_lock_t) : lock_(ImageMutex(), std::try_to_lock) {}

std::filesystem::path LocalFirmwarePath() {
    return settings::AppDataDirectory() / "mossfeather.hex";
}

bool IsSafeJobId(std::string_view id) {
    // The dot segments are refused because, appended after '/', they would be read as path steps
    // and move the URL up or nowhere.
    if (id.empty() || id.size() > 128 || id == "." || id == "..") {
        return false;
    }
    for (char c : id) {
        if (!IsJobIdChar(c)) {
            return false;
        }
    }
    return true;
}

// Each missing dependency falls back to a member default. The defaults are declared before the
// references, so they are constructed before any call goes through them, and a reordering of the
// members must keep them first.
FirmwareFactoryWindowsQmkApi::FirmwareFactoryWindowsQmkApi(FirmwareBuildEnvironment environment)
    : http_(environment.http ? *environment.http : defaultHttp_),
      clock_(environment.clock ? *environment.clock : defaultClock_),
      sleeper_(environment.sleeper ? *environment.sleeper : defaultSleeper_),
      cancelRequested_(std::move(environment.cancelRequested)),
      baseUrl_(environment.baseUrl.empty() ? settings::CompileServiceBaseUrl()
                                           : std::move(environment.baseUrl)),
      imagePath_(environment.imagePath.empty() ? LocalFirmwarePath()
                                               : std::move(environment.imagePath)) {}

std::optional<std::string> FirmwareFactoryWindowsQmkApi::Build() {
    return Build(std::string_view{});
}

std::optional<std::string> FirmwareFactoryWindowsQmkApi::Build(std::string_view request) {
    // Held for the whole build, so no other build writes the image meanwhile. A flash that already
    // holds it on this thread takes it again.
    FirmwareImageLock lock;
    const std::filesystem::path folder = imagePath_.parent_path();
    std::error_code error;
    // An empty parent (a bare file name) means the current folder, which needs no creating. An
    // error from is_directory only leads on to the create attempt.
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            platform::DebugPrintf("Cannot create the firmware folder: %s\n",
                                  error.message().c_str());
            return std::nullopt;
        }
    }

    // The base is joined without a separator, so it must end with '/' for the path to come out
    // right.
    const std::string compileUrl = baseUrl_ + "v1/compile";
    const std::optional<std::string> jobId = SubmitJob(compileUrl, request);
    if (!jobId) {
        return std::nullopt;
    }
    // Example: job id abc-1 polls <base>v1/compile/abc-1 and downloads <base>v1/compile/abc-1/hex.
    const std::string jobUrl = compileUrl + "/" + *jobId;
    // Short-circuit: the download starts only after the job reported finished.
    if (!AwaitFinished(jobUrl) || !Download(jobUrl + "/hex")) {
        return std::nullopt;
    }
    // The returned path is the configured image path, which now holds the verified download.
    return imagePath_.string();
}

std::optional<std::string> FirmwareFactoryWindowsQmkApi::SubmitJob(const std::string& compileUrl,
                                                                   std::string_view request) {
    // On failure the log shows the status if the server answered, and the transport error
    // otherwise.
    const platform::HttpResponse answer = http_.PostJson(compileUrl, request);
    if (!answer.Succeeded()) {
        DebugPrintf("firmware build: submit failed (status %ld, %s)\n", answer.status,
                    answer.completed ? "answered" : answer.error.c_str());
        return std::nullopt;
    }
    // With exceptions off, bad JSON parses to a discarded value, which is_object() rejects, so a
    // malformed body takes the same "no job" path.
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    if (!body.is_object() || !body.contains("job_id") || !body["job_id"].is_string()) {
        DebugOutput("firmware build: the submit answer names no job\n");
        return std::nullopt;
    }
    std::string jobId = body["job_id"].get<std::string>();
    // Checked before the id is ever joined into a URL; a rejected id ends the build.
    if (!IsSafeJobId(jobId)) {
        DebugOutput("firmware build: the job id holds characters not allowed in a URL\n");
        return std::nullopt;
    }
    return jobId;
}

bool FirmwareFactoryWindowsQmkApi::AwaitFinished(const std::string& jobUrl) {
    // The deadline is checked before each request. Example: with a 5 s period, a 60 s limit and
    // instant answers, polls go out at 0, 5, …, 55 s (12 in all), and the check at 60 s gives up.
    const platform::TimePoint start = clock_.Now();
    for (;;) {
        if (clock_.Now() - start >= kPollLimit) {
            DebugOutput("firmware build: the job did not finish in time\n");
            return false;
        }
        // Checked once a round, so a cancel takes effect within one poll period plus one request.
        if (cancelRequested_ && cancelRequested_()) {
            DebugOutput("firmware build: cancelled\n");
            return false;
        }
        const platform::HttpResponse answer = http_.GetText(jobUrl);
        // Only a transport failure ends the wait here. An HTTP error status whose body lacks a
        // "status" field goes on polling.
        if (!answer.completed) {
            DebugPrintf("firmware build: poll failed (%s)\n", answer.error.c_str());
            return false;
        }
        // An answer that is not an object with a "status" is taken as "not yet".
        const auto body = nlohmann::json::parse(answer.body, nullptr, false);
        if (body.is_object() && body.contains("status")) {
            const auto& status = body["status"];
            if (!status.is_string()) {
                DebugOutput("firmware build: the job status is not a text\n");
                return false;
            }
            const std::string& text = status.get_ref<const std::string&>();
            if (text == "finished") {
                return true;
            }
            // Any other text, a failure state for instance, ends the build.
            if (text != "queued" && text != "running") {
                DebugOutput("firmware build: the job did not succeed\n");
                return false;
            }
        }
        // Sleeps through the injected sleeper; the default one sleeps for real.
        sleeper_.SleepFor(kPollPeriod);
    }
}

bool FirmwareFactoryWindowsQmkApi::Download(const std::string& imageUrl) {
    // On every failing return below, the temporary file's destructor removes it.
    std::optional<TemporaryFile> temporary = CreateTemporaryBeside(imagePath_);
    if (!temporary) {
        DebugOutput("firmware build: cannot create a temporary file for the image\n");
        return false;
    }
    const platform::HttpResponse answer = http_.GetToFile(imageUrl, temporary->path());
    if (!answer.Succeeded()) {
        DebugPrintf("firmware build: download failed (status %ld, %s)\n", answer.status,
                    answer.completed ? "answered" : answer.error.c_str());
        return false;
    }
    // Read back from disk because the client wrote the body straight to the file.
    const std::optional<std::string> image = ReadFile(temporary->path());
    if (!image) {
        DebugOutput("firmware build: cannot read the downloaded image\n");
        return false;
    }
    // The text must be Intel HEX that fits the chip's flash size; a failure logs the offending
    // line and the reason.
    const IntelHexVerdict verdict = CheckFlashImage(*image, kFlashingPartFlashSize);
    if (!verdict.valid) {
        DebugPrintf("firmware build: the download is not an image for the chip (line %zu: %.*s)\n",
                    verdict.line, static_cast<int>(verdict.reason.size()), verdict.reason.data());
        return false;
    }
    std::error_code error;
    // On POSIX, rename replaces an existing image in one step, so readers see either the old or
    // the new file.
    std::filesystem::rename(temporary->path(), imagePath_, error);
    if (error) {
        DebugPrintf("firmware build: cannot put the image in place (%s)\n",
                    error.message().c_str());
        return false;
    }
    // Released only after a successful rename, so a failed rename still deletes the temporary
    // file.
    temporary->Release();
    return true;
}

}  // namespace mossfeather
