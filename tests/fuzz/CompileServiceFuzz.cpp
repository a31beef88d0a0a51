// The compile service's answers: the submit answer, the polls and the download come from
// the input. A build either yields a valid Intel HEX image in place, or leaves the image
// there before it untouched; no request leaves the job's folder of the service.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/FirmwareFactory.h"
#include "daemon/core/IntelHex.h"
#include "platform/Debug.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

namespace fs = std::filesystem;
using mossfeather::platform::HttpResponse;

// The .invalid domain never resolves, and CheckUrl requires every request to start with this base
// plus "v1/compile".
constexpr char kBase[] = "http://compile.invalid/";
// The image present before each run; a failed build must leave exactly these bytes.
constexpr char kEarlierImage[] = ":0100000000FF\n:00000001FF\n";

// Replays the input's answers in order, one per request whatever the method, and checks each URL
// before answering.
class AnsweringHttp final : public mossfeather::platform::HttpClient {
public:
    explicit AnsweringHttp(std::vector<std::string> answers) : answers_(std::move(answers)) {}

    HttpResponse PostJson(const std::string& url, std::string_view) override {
        CheckUrl(url);
        return Next();
    }
    HttpResponse GetText(const std::string& url) override {
        CheckUrl(url);
        return Next();
    }
    HttpResponse GetToFile(const std::string& url, const fs::path& file) override {
        CheckUrl(url);
        HttpResponse answer = Next();
        // The body goes only to the file the caller names, then is cleared, so a download reaches
        // the build through the file alone.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << answer.body;
        answer.body.clear();
        return answer;
    }

private:
    static void CheckUrl(const std::string& url) {
        // rfind at position 0 is a prefix test; together with the bans on "/../", '?' and '#' it
        // keeps every request inside the job's folder.
        FUZZ_CHECK(url.rfind(std::string(kBase) + "v1/compile", 0) == 0);
        FUZZ_CHECK(url.find("/../") == std::string::npos);
        FUZZ_CHECK(url.find('?') == std::string::npos && url.find('#') == std::string::npos);
    }
    // Each answer: a status byte ('0' = not completed, '4' = 404, else 200) then the body.
    HttpResponse Next() {
        HttpResponse answer;
        // Once the answers run out, each further request gets only an error text.
        if (next_ >= answers_.size()) {
            answer.error = "no more answers";
            return answer;
        }
        const std::string& text = answers_[next_++];
        // An empty answer counts as '2'. For example, "4gone" gives completed, 404, body "gone";
        // "0" gives not completed, 200, empty body; "" gives completed, 200, empty body.
        const char code = text.empty() ? '2' : text[0];
        answer.completed = code != '0';
        answer.status = code == '4' ? 404 : 200;
        answer.body = text.empty() ? text : text.substr(1);
        return answer;
    }
    std::vector<std::string> answers_;
    std::size_t next_ = 0;
};

// Sleeping only advances Now, so polling deadlines pass at once; one object serves as both clock
// and sleeper so the two agree.
class JumpingClock final : public mossfeather::platform::Clock,
                           public mossfeather::platform::Sleeper {
public:
    mossfeather::platform::TimePoint Now() const override { return now_; }
    void SleepFor(mossfeather::platform::Duration duration) override { now_ += duration; }

private:
    mossfeather::platform::TimePoint now_{};
};

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

class Silent final : public mossfeather::platform::DebugSink {
public:
    void Write(std::string_view) override {}
};

// Installed once before any input, so the build's debug lines are dropped.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static Silent silent;
    mossfeather::platform::SetDebugSink(&silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Answers are separated by a line holding only "--".
    std::vector<std::string> answers;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    for (;;) {
        // "a\n--\nb" gives "a" and "b"; input with no separator is one answer; a trailing
        // separator adds a final empty answer, since substr from start to npos takes the rest.
        const std::size_t end = text.find("\n--\n", start);
        answers.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        start = end + 4;
    }

    // Made once per process and named by its pid, so parallel fuzzing processes do not share a
    // folder.
    static const fs::path folder = [] {
        fs::path path = fs::temp_directory_path() / ("mf-fuzz-compile-" + std::to_string(getpid()));
        fs::create_directories(path);
        return path;
    }();
    const fs::path image = folder / "mossfeather.hex";
    // Rewritten before every run, so the failure check compares against kEarlierImage and not a
    // previous run's result.
    std::ofstream(image, std::ios::binary | std::ios::trunc) << kEarlierImage;

    AnsweringHttp http(std::move(answers));
    JumpingClock clock;
    mossfeather::FirmwareBuildEnvironment environment;
    environment.http = &http;
    environment.clock = &clock;
    environment.sleeper = &clock;
    environment.baseUrl = kBase;
    environment.imagePath = image;
    mossfeather::FirmwareFactoryWindowsQmkApi factory(environment);

    // The request is fixed; only the service's answers vary.
    const auto built = factory.Build(R"({"keyboard":"lumen"})");
    const std::string now = ReadAll(image);
    if (built) {
        FUZZ_CHECK(*built == image.string());
        FUZZ_CHECK(mossfeather::IsValidIntelHex(now));
    } else {
        FUZZ_CHECK(now == kEarlierImage);
    }
    // No temporary file is left beside the image.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++files;
    // The image is the only file allowed, so any download left beside it makes the count 2.
    FUZZ_CHECK(files == 1);
    return 0;
}
