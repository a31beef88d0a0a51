/*
 * Sends desktop notifications over the session bus from one background thread. Show only queues a
 * title and message under mutex_ and signals wake_. Run takes toasts one at a time and lets go of
 * the lock while calling Notify. It makes its bus connection on the first toast, and makes it
 * again after any failure. BusText cleans each string before it goes on the bus.
 */
#include "platform/Toaster.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "platform/Debug.h"
#include "platform/Settings.h"

namespace mossfeather::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "MossFeather";
constexpr auto kCallTimeout = std::chrono::seconds(5);

// D-Bus strings are valid UTF-8 without NUL: invalid bytes become U+FFFD, NULs go.
std::string BusText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        if (lead == 0) {
            ++i;
            continue;
        }
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t min = 0;
        // The lead byte picks the sequence length and the smallest code point it may encode. For
        // 0xC3 0xA9, length 2 gives code (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so
        // both bytes are kept. 0xC0, 0xC1 and 0xF5 and above match no range and are replaced.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            min = 0x10000;
        }
        // The length check keeps the continuation loop from reading past the end; a sequence cut
        // off at the end is replaced byte by byte.
        bool valid = length != 0 && i + length <= size;
        std::uint32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Rejects overlong forms, values above U+10FFFF and surrogates: 0xED 0xA0 0x80 builds
        // 0xD800 and is replaced.
        valid = valid && code >= min && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            // Only the lead byte is skipped, so the bytes after it are checked again on their own.
            ++i;
        }
    }
    return out;
}

std::atomic<Toaster*> installed{nullptr};

}  // namespace

// thread_ is declared last, so it starts only after appIcon_, the mutex, the queue and the flag
// are built.
DBusToaster::DBusToaster(std::string appIcon)
    : appIcon_(BusText(appIcon)), thread_([this] { Run(); }) {}

std::string DBusToaster::ApplicationIcon() {
    const std::filesystem::path icon =
        settings::TrayIconThemePath() / "hicolor" / "scalable" / "apps" / "mossfeather.svg";
    std::error_code error;
    return std::filesystem::is_regular_file(icon, error) ? "file://" + icon.string() : "";
}

DBusToaster::~DBusToaster() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // Waiting toasts are discarded; a Notify call already under way still runs to its reply or
        // kCallTimeout before join returns.
        queue_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void DBusToaster::Show(const std::string& title, const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        if (stop_) {
            return;
        }
        if (queue_.size() >= kMaxQueued) {
            DebugOutput("Toast dropped: too many waiting\n");
            return;
        }
        queue_.push_back({title, message});
    }
    wake_.notify_one();
}

void DBusToaster::Run() {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) {
            return;
        }
        Toast toast = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            if (!proxy) {
                // Connecting waits for the first toast, so making the toaster needs no bus.
                connection = sdbus::createSessionBusConnection();
                proxy = sdbus::createProxy(*connection, kService, kPath);
            }
            std::uint32_t id = 0;
            // A replaces-id of 0 asks the server for a new notification, and an expire timeout of
            // -1 leaves its duration to the server; the returned id is not used.
            proxy->callMethod("Notify")
                .onInterface(kService)
                .withTimeout(kCallTimeout)
                .withArguments(std::string(kAppName), std::uint32_t{0}, appIcon_,
                               BusText(toast.title), BusText(toast.message),
                               std::vector<std::string>{}, std::map<std::string, sdbus::Variant>{},
                               std::int32_t{-1})
                .storeResultsTo(id);
        } catch (const sdbus::Error& e) {
            DebugPrintf("Toast not shown: %s\n", e.getName().c_str());
            // A broken connection is made anew for the next toast.
            proxy.reset();
            connection.reset();
        } catch (const std::exception& e) {
            DebugPrintf("Toast not shown: %s\n", e.what());
            proxy.reset();
            connection.reset();
        }
        lock.lock();
    }
}

Toaster& DefaultToaster() {
    if (Toaster* toaster = installed.load()) {
        return *toaster;
    }
    // Built only when nothing is installed at the first such call, and kept for the life of the
    // process.
    static DBusToaster toaster;
    return toaster;
}

Toaster* SetDefaultToaster(Toaster* toaster) {
    // Nothing here deletes the toaster; the caller keeps it alive while it is installed.
    return installed.exchange(toaster);
}

}  // namespace mossfeather::platform
