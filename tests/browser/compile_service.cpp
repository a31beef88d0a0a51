// The compile service stand-in as a program, for the browser tests: prints "compile service
// at URL", then takes commands on standard input, one per line:
//   ok    builds succeed with the stand-in's small image (the start)
//   slow  the next build's first status poll answers "running", so it builds a while
//   hold  every status poll answers "running" until the next command
//   fail  builds fail: after one "running" poll, the image download answers 500
// Every request is printed as "request KIND" before it is answered, and every command as
// "did COMMAND" once it holds. Ends at the end of its input.
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/support/CompileServiceStub.h"

using mossfeather::testing::CompileServiceStub;
using mossfeather::testing::StubAnswer;

int main() {
    CompileServiceStub stub;
    stub.OnRequest([](const std::string& kind) {
        std::printf("request %s\n", kind.c_str());
        std::fflush(stdout);
    });
    std::printf("compile service at %s\n", stub.BaseUrl().c_str());
    std::fflush(stdout);

    const StubAnswer image = StubAnswer::Text(":0300300002337A1E\n:00000001FF\n");
    const StubAnswer running = StubAnswer::Json(R"({"status":"running"})");
    const StubAnswer finished = StubAnswer::Json(R"({"status":"finished"})");
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "ok") {
            stub.SetPollAnswers({finished});
            stub.SetDownloadAnswer(image);
        } else if (line == "slow") {
            stub.SetPollAnswers({running, finished});
            stub.SetDownloadAnswer(image);
        } else if (line == "hold") {
            stub.SetPollAnswers({running});
        } else if (line == "fail") {
            stub.SetPollAnswers({running, finished});
            stub.SetDownloadAnswer(StubAnswer::Text("Internal Server Error", 500));
        } else {
            std::printf("unknown command %s\n", line.c_str());
            std::fflush(stdout);
            continue;
        }
        std::printf("did %s\n", line.c_str());
        std::fflush(stdout);
    }
    return 0;
}
