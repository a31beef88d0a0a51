#pragma once

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/CompileServiceStub.h"
#include "tests/support/PipedChild.h"
#include "tests/support/PrivateBus.h"

namespace mossfeather::testing {

// The stage of a process test: the emulator program's keyboard "kb1" plugged into a device
// folder, the compile service stand-in on loopback (its downloads fail, and the first one
// waits until AnswerDownload), and a private session bus that activates the daemon program
// from serviceFolder with both.
class KeyboardDesk {
public:
    // A layout with a key on a layer of type 0 and one on a layer of type 2.
    static constexpr const char* kLayout = R"({
  "model": "lumen", "currentLayer": 0,
  "layers": [
    { "type": 0, "keys": [
      { "row": 0, "position": 0, "shape": 0, "slot": 1, "action": 0,
        "colorA": [0, 0, 64], "colorB": [0, 0, 255], "keyCodes": [224, 6] } ] },
    { "type": 2, "keys": [
      { "row": 1, "position": 2, "shape": 0, "slot": 1, "action": 1,
        "colorA": [64, 0, 0], "colorB": [255, 0, 0] } ] } ],
  "tail": { "locale": 0, "appPaths": ["/usr/bin/zoom", "", "", "", "", "", "", ""] }
})";

    // environment is added to what the bus gives the programs it activates.
    KeyboardDesk(const std::string& kbemuPath, std::string serviceFolder,
                 std::vector<std::pair<std::string, std::string>> environment = {})
        : serviceFolder_(std::move(serviceFolder)), environment_(std::move(environment)) {
        std::ofstream(files.Path() + "/layout.json") << kLayout;
        stub.SetDownloadAnswer({200, "<html><body>Internal error</body></html>", "text/html"});
        stub.OnRequest(
            [this, answer = answerDownload_.get_future().share()](const std::string& kind) {
                if (kind == "download") {
                    downloadAsked_.set_value();
                    // Bounded, so that a case that fails before it answers still ends.
                    answer.wait_for(std::chrono::seconds(60));
                }
            });
        kbemu_.emplace(std::vector<std::string>{
            kbemuPath, "--layout", files.Path() + "/layout.json", "--device-dir", devices.Path(),
            "--id", "kb1", "--name", "Process Keyboard"});
    }

    // Waits for the keyboard to be plugged in, then starts the bus.
    ::testing::AssertionResult Start(std::chrono::milliseconds patience) {
        if (!kbemu_->ReadLine(patience).has_value()) {  // its pseudo-terminal
            return ::testing::AssertionFailure() << "kbemu printed no pseudo-terminal";
        }
        if (!kbemu_->ReadUntil("plugged kb1", patience)) {
            return ::testing::AssertionFailure() << "kbemu plugged no keyboard";
        }
        auto environment = environment_;
        environment.insert(environment.begin(),
                           {{"MOSSFEATHER_DEVICE_DIR", devices.Path()},
                            {"MOSSFEATHER_COMPILE_SERVICE_URL", stub.BaseUrl()},
                            {"XDG_DATA_HOME", files.Path() + "/data"}});
        bus_.emplace(PrivateBus::Options{.serviceFolders = {serviceFolder_},
                                         .environment = std::move(environment)});
        return ::testing::AssertionSuccess();
    }

    PipedChild& Kbemu() { return *kbemu_; }
    PrivateBus& Bus() { return *bus_; }
    // Whether the stand-in was asked for a download within patience.
    bool DownloadAsked(std::chrono::milliseconds patience) {
        return downloadAsked_.get_future().wait_for(patience) == std::future_status::ready;
    }
    // Lets the waiting download answer.
    void AnswerDownload() { answerDownload_.set_value(); }

    TempDir devices;
    TempDir files;
    CompileServiceStub stub;

private:
    std::string serviceFolder_;
    std::vector<std::pair<std::string, std::string>> environment_;
    std::promise<void> downloadAsked_;
    std::promise<void> answerDownload_;
    std::optional<PipedChild> kbemu_;
    std::optional<PrivateBus> bus_;
};

}  // namespace mossfeather::testing
