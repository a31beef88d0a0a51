#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"

namespace mossfeather::testing {

// One scripted answer of the compile service stand-in.
struct StubAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Sends the headers and the first half of the body, then drops the connection.
    bool dropConnection = false;

    static StubAnswer Json(std::string body, int status = 200) { return {status, std::move(body)}; }
    static StubAnswer Text(std::string body, int status = 200) {
        return {status, std::move(body), "text/plain"};
    }
    static StubAnswer Drop(std::string body = R"({"status":"running"})") {
        return {200, std::move(body), "application/json", true};
    }
};

// A local stand-in of the firmware compile service: POST v1/compile submits a job, GET
// v1/compile/<id> reports its status, GET v1/compile/<id>/hex delivers the image. Answers are
// scripted; every request is recorded before it is answered.
class CompileServiceStub {
public:
    struct Received {
        std::string method;
        std::string path;
        std::string body;
        std::string contentType;
    };

    // Starts with a job "job-1" that is finished at once and an image of only an end record.
    CompileServiceStub();

    // Ends in "/", as the client expects of its base address.
    std::string BaseUrl() const { return server_.Url("/"); }

    void SetSubmitAnswer(StubAnswer answer);
    // Answers polls in order; the last one repeats.
    void SetPollAnswers(std::vector<StubAnswer> answers);
    void SetDownloadAnswer(StubAnswer answer);

    // Runs on the server's thread for every request, before it is answered, with its kind
    // ("submit", "poll", "download", "other"); a test may block in it.
    void OnRequest(std::function<void(const std::string& kind)> hook);

    std::vector<Received> Requests() const;
    int Submits() const { return Count("submit"); }
    int Polls() const { return Count("poll"); }
    int Downloads() const { return Count("download"); }

private:
    StubAnswer Record(const httplib::Request& request, const char* kind);
    int Count(const std::string& kind) const;

    mutable std::mutex mutex_;
    StubAnswer submit_;
    std::vector<StubAnswer> polls_;
    std::size_t nextPoll_ = 0;
    StubAnswer download_;
    std::vector<Received> received_;
    std::vector<std::string> kinds_;
    std::function<void(const std::string&)> hook_;
    LoopbackHttpServer server_;
};

}  // namespace mossfeather::testing
