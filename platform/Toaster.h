#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace mossfeather::platform {

// Toast notifications: a title line and a message line shown by the desktop.
class Toaster {
public:
    virtual ~Toaster() = default;
    // Hands the notification over and returns at once (callers may hold locks); a failure
    // to show it is traced, never thrown.
    virtual void Show(const std::string& title, const std::string& message) = 0;
};

// org.freedesktop.Notifications on the session bus. A thread of its own connects and sends,
// so Show never waits for the bus; with no bus or no notification server the toast is
// traced and dropped.
class DBusToaster final : public Toaster {
public:
    // Toasts waiting beyond this are dropped (a server that never answers must not pile
    // them up).
    static constexpr std::size_t kMaxQueued = 16;

    // appIcon: the notifications' icon (a file:// address or an icon name); the
    // application's icon when empty.
    explicit DBusToaster(std::string appIcon = ApplicationIcon());
    // Drops what still waits, lets a send in progress end and joins the thread.
    ~DBusToaster() override;
    DBusToaster(const DBusToaster&) = delete;
    DBusToaster& operator=(const DBusToaster&) = delete;

    void Show(const std::string& title, const std::string& message) override;

    // The application's icon (the menu entry's), kept in the tray icon folder
    // (settings::TrayIconThemePath()), as a file:// address; empty when it is missing.
    static std::string ApplicationIcon();

private:
    struct Toast {
        std::string title;
        std::string message;
    };
    void Run();

    const std::string appIcon_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Toast> queue_;
    bool stop_ = false;
    std::thread thread_;
};

// The process's toaster: the one installed with SetDefaultToaster, else a DBusToaster made
// on first use.
Toaster& DefaultToaster();
// Installs toaster (nullptr: back to the built-in one); returns the previous installed one.
Toaster* SetDefaultToaster(Toaster* toaster);

}  // namespace mossfeather::platform
