/*
 * Serves scripted answers for the compile service's three routes on a loopback HTTP server and
 * records every request. Each route handler calls Record, which runs the test's hook outside the
 * lock, then under the lock logs the request and its kind and picks the answer for that kind; Send
 * then writes it whole or cut short. Setters and queries share the same mutex with the server
 * thread.
 */
#include "tests/support/CompileServiceStub.h"

#include <algorithm>

namespace mossfeather::testing {

namespace {

void Send(const StubAnswer& answer, httplib::Response& response) {
    response.status = answer.status;
    if (!answer.dropConnection) {
        response.set_content(answer.body, answer.contentType);
        return;
    }
    // Announces the whole length, writes half of it and fails: the server closes the socket.
    const std::string body = answer.body.empty() ? std::string(16, ' ') : answer.body;
    response.set_content_provider(body.size(), answer.contentType,
                                  [body](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset == 0) {
                                          sink.write(body.data(), body.size() / 2);
                                      }
                                      // Returning false after the first write tells the server the
                                      // provider failed, so the rest of the announced length is
                                      // never sent.
                                      return false;
                                  });
}

}  // namespace

CompileServiceStub::CompileServiceStub()
    : submit_(StubAnswer::Json(R"({"job_id":"job-1"})")),
      polls_{StubAnswer::Json(R"({"status":"finished"})")},
      download_(StubAnswer::Text(":0300300002337A1E\n:00000001FF\n")) {
    httplib::Server& routes = server_.Routes();
    routes.Post("/v1/compile", [this](const httplib::Request& req, httplib::Response& res) {
        Send(Record(req, "submit"), res);
    });
    routes.Get(R"(/v1/compile/([^/]+)/hex)",
               [this](const httplib::Request& req, httplib::Response& res) {
                   Send(Record(req, "download"), res);
               });
    routes.Get(R"(/v1/compile/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                   Send(Record(req, "poll"), res);
               });
    // Anything else is recorded too, so a test sees requests that went astray.
    const auto other = [this](const httplib::Request& req, httplib::Response& res) {
        Record(req, "other");
        res.status = 404;
    };
    // Registered last, since handlers are tried in the order they were added and '.*' matches
    // every path.
    routes.Get(".*", other);
    routes.Post(".*", other);
    server_.Start();
}

StubAnswer CompileServiceStub::Record(const httplib::Request& request, const char* kind) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        // The hook is copied under the lock and called without it, so a hook that blocks does not
        // hold up setters or queries from the test thread.
        hook = hook_;
    }
    if (hook) {
        hook(kind);
    }
    std::lock_guard lock(mutex_);
    received_.push_back(
        {request.method, request.path, request.body, request.get_header_value("Content-Type")});
    kinds_.emplace_back(kind);
    const std::string k = kind;
    if (k == "submit") {
        return submit_;
    }
    if (k == "download") {
        return download_;
    }
    if (k == "poll") {
        // The index is clamped to the last answer, so it repeats: with {running, finished}, polls
        // one to three get running, finished, finished.
        const StubAnswer answer = polls_.at(std::min(nextPoll_, polls_.size() - 1));
        ++nextPoll_;
        return answer;
    }
    return {};
}

void CompileServiceStub::OnRequest(std::function<void(const std::string& kind)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void CompileServiceStub::SetSubmitAnswer(StubAnswer answer) {
    std::lock_guard lock(mutex_);
    submit_ = std::move(answer);
}

void CompileServiceStub::SetPollAnswers(std::vector<StubAnswer> answers) {
    std::lock_guard lock(mutex_);
    // Ignoring an empty list keeps polls_ non-empty for the clamped at() in Record.
    if (!answers.empty()) {
        polls_ = std::move(answers);
        nextPoll_ = 0;
    }
}

void CompileServiceStub::SetDownloadAnswer(StubAnswer answer) {
    std::lock_guard lock(mutex_);
    download_ = std::move(answer);
}

std::vector<CompileServiceStub::Received> CompileServiceStub::Requests() const {
    std::lock_guard lock(mutex_);
    return received_;
}

int CompileServiceStub::Count(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(kinds_.begin(), kinds_.end(), kind));
}

}  // namespace mossfeather::testing
