// A stand-in for the bridge in the page test: opens the UI host's AppService like the
// bridge, answers its requests from a fixed keyboard, writes what it receives to a log
// file and takes commands from a FIFO:
//   unplug  the keyboard goes; "keyboardsUpdated" is sent
//   newer NAME  "keyboardVersionNewer" is sent with NAME
//   exit    "exit" is sent, as on the daemon's quit
// It ends when the connection closes.
//
// MOSSFEATHER_SCRIPTED_LOG: the log file; MOSSFEATHER_SCRIPTED_CONTROL: the FIFO.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "api/Snapshot.h"
#include "api/Utf.h"
#include "appservice/AppServiceConnection.h"
#include "appservice/BridgeMessages.h"
#include "platform/Settings.h"

namespace md = MossfeatherDaemon;
using namespace mossfeather;
using platform::ValueSet;

namespace {

// Builds two layers, type 2 then type 0, each a 4x8 grid in which only cells at an even row and an
// even column hold a key; that gives 8 keys per layer, at rows 0 and 2 and columns 0, 2, 4, 6.
std::shared_ptr<md::IKeyboard> MakeKeyboard() {
    md::KeyboardFields fields;
    fields.id = u"scripted-1";
    fields.name = u"Scripted lumen";
    fields.model = 0;
    for (int type : {2, 0}) {
        std::vector<md::KeyRow> grid;
        // The grid has twice the keys' resolution: a 2x2 key, then empty cells.
        for (int row = 0; row < 4; ++row) {
            md::KeyRow cells;
            for (int column = 0; column < 8; ++column) {
                if (column % 2 == 1 || row % 2 == 1) {
                    cells.push_back(nullptr);
                    continue;
                }
                md::KeyFields key;
                key.size = {2, 2};
                // Action codes run 1 to 4 along a row: column 6 gives 6 / 2 + 1 = 4.
                key.action =
                    std::make_shared<md::KeyAction>(column / 2 + 1, std::vector<std::uint32_t>{});
                // The third colour component grows with the column: 0, 80, 160, 240, which stays
                // within a uint8 for columns up to 6.
                key.inactiveColor = {255, 0, static_cast<std::uint8_t>(40 * column), 200};
                key.activeColor = {255, 255, 0, 0};
                cells.push_back(std::make_shared<md::Key>(std::move(key)));
            }
            grid.push_back(std::move(cells));
        }
        fields.layers.push_back(std::make_shared<md::Layer>(type, std::move(grid)));
    }
    // Eight application paths, all empty.
    fields.appPaths.assign(8, u"");
    return std::make_shared<md::Keyboard>(std::move(fields), nullptr);
}

// Serialises lines that come from the connection's request handler and from the command thread, so
// they don't interleave.
class Log {
public:
    // Opened for appending, so lines written earlier in the file are kept.
    explicit Log(const std::string& path) : out_(path, std::ios::app) {}
    void Line(const std::string& text) {
        std::lock_guard lock(mutex_);
        // std::endl flushes after each line, so a test reading the file sees it at once.
        out_ << text << std::endl;
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

}  // namespace

int main() {
    // With no log variable set, the lines go to /dev/null.
    Log log(settings::EnvOr("MOSSFEATHER_SCRIPTED_LOG", "/dev/null"));
    const std::string control = settings::EnvOr("MOSSFEATHER_SCRIPTED_CONTROL", "");

    std::mutex mutex;
    std::condition_variable closedChanged;
    bool closed = false;
    // Read by the request handler and written by the command thread, hence atomic.
    std::atomic<bool> plugged{true};
    const auto keyboard = MakeKeyboard();

    platform::AppServiceConnection connection;
    connection.AppServiceName(settings::AppServiceName());
    connection.PackageFamilyName(settings::PackageFamilyName());
    // Dispatches on the message's "method" string and answers each known method with a fixed
    // reply.
    connection.RequestReceived([&](platform::AppServiceRequestReceivedEventArgs& args) {
        const auto request = args.Request();
        const ValueSet& message = request.Message();
        const std::string method = md::Utf16ToUtf8(bridge::ReadString(message, u"method"));
        if (method == "keyboards") {
            std::vector<std::shared_ptr<md::IKeyboard>> list;
            // After "unplug", the list is sent empty.
            if (plugged.load()) {
                list.push_back(keyboard);
            }
            request.SendResponseAsync(bridge::BridgeReply::Keyboards(bridge::KeyboardList(list)));
        } else if (method == "setLed") {
            std::string line =
                "setLed " + md::Utf16ToUtf8(bridge::ReadString(message, u"keyboardId"));
            // The log line keeps this field order after the keyboard id, e.g. "setLed scripted-1 0
            // 0 1 2 3 1 0".
            for (const char16_t* key :
                 {u"x", u"y", u"r", u"g", u"b", u"animationType", u"animationData"}) {
                line += " " + std::to_string(bridge::ReadInt32(message, key));
            }
            log.Line(line);
            request.SendResponseAsync(bridge::BridgeReply::Empty());
        } else if (method == "isFlashing") {
            request.SendResponseAsync(bridge::BridgeReply::Result(false));
        } else if (method == "flashingState" || method == "resetFirmwareState" ||
                   method == "recoverDeviceState") {
            request.SendResponseAsync(bridge::BridgeReply::Result(std::uint32_t{0}));
        } else {
            log.Line("unexpected " + method);
        }
    });
    // closed is set under the mutex before notifying, so main's wait cannot miss the change
    // between checking its predicate and blocking.
    connection.ServiceClosed([&](platform::AppServiceClosedStatus) {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        closedChanged.notify_all();
    });
    // A failed open is logged, but the program still exits with 0.
    if (connection.OpenAsync() != platform::AppServiceConnectionStatus::Success) {
        log.Line("open failed");
        return 0;
    }
    log.Line("connected");

    std::thread commands([&] {
        // With no control FIFO given, the thread ends at once and the program only waits for the
        // connection to close.
        if (control.empty()) {
            return;
        }
        std::ifstream fifo(control);  // blocks until the test opens it for writing
        std::string command;
        while (std::getline(fifo, command)) {
            if (command == "unplug") {
                plugged.store(false);
                // The empty callback drops both the response and any error of the send.
                connection.SendMessageAsync(
                    bridge::BridgeNotification::Make(u"keyboardsUpdated"),
                    [](platform::AppServiceResponse, std::exception_ptr) {});
            } else if (command.starts_with("newer ")) {
                connection.SendMessageAsync(
                    bridge::BridgeNotification::KeyboardVersionNewer(
                        md::Utf8ToUtf16(command.substr(6))),
                    [](platform::AppServiceResponse, std::exception_ptr) {});
            } else if (command == "exit") {
                connection.SendMessageAsync(
                    bridge::BridgeNotification::Make(u"exit"),
                    [](platform::AppServiceResponse, std::exception_ptr) {});
            }
            // Logged for every line, including unknown commands, once its send has been started.
            log.Line("did " + command);
        }
    });
    commands.detach();  // ends with the process; it only reads the FIFO

    std::unique_lock lock(mutex);
    // Returns only once ServiceClosed has set closed.
    closedChanged.wait(lock, [&] { return closed; });
    log.Line("closed");
    // Flushes every C stream, because _Exit ends the process without running destructors or atexit
    // handlers, so the connection and the detached reader are never torn down.
    std::fflush(nullptr);
    std::_Exit(0);
}
