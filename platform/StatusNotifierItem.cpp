// The tray window's session and its status-notifier item: the connection, registration with
// the watcher, the loop, and the item's methods and properties.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/Debug.h"
#include "platform/StatusNotifierSession.h"

namespace mossfeather::platform {

using namespace sni;

namespace {

// A missing watcher maps to ENOENT, which Register treats as waiting for a watcher. No reply or a
// timeout maps to ETIMEDOUT. Every other bus error counts as ECONNREFUSED.
uint32_t ErrorOfCall(const sdbus::Error& error) {
    const std::string& name = error.getName();
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        return ENOENT;
    }
    if (name == "org.freedesktop.DBus.Error.NoReply" ||
        name == "org.freedesktop.DBus.Error.Timeout") {
        return ETIMEDOUT;
    }
    return ECONNREFUSED;
}

}  // namespace

StatusNotifierHost::Session::Session(const Options& options, TrayWindowProcedure& procedure,
                                     std::string busName)
    : options_(options), procedure_(procedure), busName_(std::move(busName)) {
    // The eventfd is polled alongside the bus descriptor so other threads can wake the loop. It is
    // non-blocking, so Wake and the loop's read never stall. A failure is thrown as sdbus::Error
    // so CreateTrayWindow's catch handles it.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "no eventfd");
    }
    connection_ = options.busAddress.empty()
                      ? sdbus::createSessionBusConnection()
                      : sdbus::createSessionBusConnectionWithAddress(options.busAddress);
    // The item's own well-known name is requested before the objects are exported, and a failure
    // throws out of the constructor.
    connection_->requestName(busName_);
    RegisterItem();
    RegisterMenu();
    watcher_ = sdbus::createProxy(*connection_, kWatcherName, kWatcherPath);
    // The handler runs on the thread that processes the connection, which is the Loop thread.
    watcherOwner_ = connection_->addMatch(
        std::string("type='signal',sender='org.freedesktop.DBus',"
                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
            kWatcherName + "'",
        [this](sdbus::Message& message) { OnWatcherOwnerChanged(message); });
}

// The match, proxy and objects all refer to the connection, so they are released before it. The
// eventfd is closed last.
StatusNotifierHost::Session::~Session() {
    watcherOwner_.reset();
    watcher_.reset();
    menu_.reset();
    item_.reset();
    connection_.reset();
    ::close(wake_);
}

// Can be called from any thread: it only records the change and wakes the loop, which emits
// NewIcon on its own thread.
void StatusNotifierHost::Session::SetIcon(std::string name) {
    std::lock_guard lock(mutex_);
    iconName_ = std::move(name);
    iconChanged_ = true;
    Wake();
}

void StatusNotifierHost::Session::SetToolTip(std::string text) {
    std::lock_guard lock(mutex_);
    toolTip_ = std::move(text);
    toolTipChanged_ = true;
    Wake();
}

// HandlePosted reads this flag; Loop clears it on exit so that the loop can be run again.
void StatusNotifierHost::Session::Quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    Wake();
}

// A blocking call bounded by callTimeout. ENOENT is treated as success so that
// OnWatcherOwnerChanged can register the item later.
uint32_t StatusNotifierHost::Session::Register() {
    try {
        watcher_->callMethod("RegisterStatusNotifierItem")
            .onInterface(kWatcherName)
            .withTimeout(options_.callTimeout)
            .withArguments(busName_);
    } catch (const sdbus::Error& error) {
        const uint32_t why = ErrorOfCall(error);
        if (why != ENOENT) {
            NoticePrintf(NoticeLevel::Warning,
                         "tray: the status-notifier watcher did not take the item: %s",
                         error.getName().c_str());
            return why;
        }
        Notice(NoticeLevel::Notice,
               "tray: no status-notifier watcher yet; the icon shows once a panel starts");
    }
    added_ = true;
    return 0;
}

// exchange makes only the first call release the name; release errors are ignored.
void StatusNotifierHost::Session::Unregister() {
    if (added_.exchange(false)) {
        try {
            connection_->releaseName(busName_);
        } catch (const sdbus::Error&) {
        }
    }
}

void StatusNotifierHost::Session::Loop() {
    for (;;) {
        try {
            // Drains every pending bus message before posted changes are handled.
            while (connection_->processPendingRequest()) {
            }
            if (!HandlePosted()) {
                break;
            }
        } catch (const sdbus::Error& error) {
            DebugPrintf("tray: bus connection failed: %s\n", error.getName().c_str());
            break;
        }
        RefreshMenuWhenDue();
        const auto poll = connection_->getEventLoopPollData();
        pollfd fds[2] = {{poll.fd, poll.events, 0}, {wake_, POLLIN, 0}};
        int timeout = poll.getPollTimeout();
        // Once the menu is built, the poll timeout is shortened to the next refresh. For example,
        // an infinite bus timeout (-1) with a refresh due in 300 ms gives 300, and an overdue
        // refresh gives 0.
        if (builtOnce_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                nextRefresh_ - std::chrono::steady_clock::now());
            const int refreshIn = static_cast<int>(std::max<int64_t>(left.count(), 0));
            timeout = timeout < 0 ? refreshIn : std::min(timeout, refreshIn);
        }
        // A signal interrupting poll just runs another round.
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            // Reading resets the eventfd counter, so several Wake calls merge into one wakeup.
            [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
        }
        // A hung-up or failed bus descriptor ends the loop.
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            DebugOutput("tray: bus connection closed\n");
            break;
        }
    }
    std::lock_guard lock(mutex_);
    quit_ = false;
}

void StatusNotifierHost::Session::Wake() {
    const uint64_t one = 1;
    // The result is ignored: if the write fails because the counter is full, a wakeup is already
    // pending.
    [[maybe_unused]] const ssize_t put = ::write(wake_, &one, sizeof one);
}

bool StatusNotifierHost::Session::HandlePosted() {
    bool icon = false;
    bool toolTip = false;
    {
        // Flags are taken under the lock, while signals are emitted outside it.
        std::lock_guard lock(mutex_);
        if (quit_) {
            return false;
        }
        icon = std::exchange(iconChanged_, false);
        toolTip = std::exchange(toolTipChanged_, false);
    }
    if (icon) {
        item_->emitSignal("NewIcon").onInterface(kItemInterface);
        RefreshMenu();  // a layer switch or a keyboard shows in the menu too
    }
    if (toolTip) {
        item_->emitSignal("NewToolTip").onInterface(kItemInterface);
    }
    return true;
}

std::string StatusNotifierHost::Session::IconName() const {
    // Property getters run on the loop thread while setters run on others, so reads take mutex_ as
    // well.
    std::lock_guard lock(mutex_);
    return iconName_;
}

StatusNotifierHost::Session::ToolTip StatusNotifierHost::Session::CurrentToolTip() const {
    std::lock_guard lock(mutex_);
    // Built from the current icon name and text, with no pixmaps and an empty last field.
    return ToolTip(iconName_, std::vector<Pixmap>{}, toolTip_, std::string());
}

void StatusNotifierHost::Session::OnWatcherOwnerChanged(sdbus::Message& message) {
    std::string name;
    std::string oldOwner;
    std::string newOwner;
    // NameOwnerChanged carries the name, then the old owner, then the new owner. An empty new
    // owner means the watcher left.
    message >> name >> oldOwner >> newOwner;
    // A panel restarted: its new watcher knows nothing of the item.
    if (name == kWatcherName && !newOwner.empty() && added_) {
        Register();
    }
}

void StatusNotifierHost::Session::RegisterItem() {
    item_ = sdbus::createObject(*connection_, kItemPath);
    auto& o = *item_;
    // Click coordinates are ignored; only the selection reaches the window procedure.
    o.registerMethod("Activate")
        .onInterface(kItemInterface)
        .implementedAs([this](int32_t, int32_t) { Guarded([this] { procedure_.OnSelect(); }); });
    o.registerMethod("SecondaryActivate")
        .onInterface(kItemInterface)
        .implementedAs([](int32_t, int32_t) {});
    // The menu is offered through dbusmenu; hosts that ask for a menu of their own
    // get nothing.
    o.registerMethod("ContextMenu").onInterface(kItemInterface).implementedAs([](int32_t, int32_t) {
    });
    o.registerMethod("Scroll")
        .onInterface(kItemInterface)
        .implementedAs([](int32_t, const std::string&) {});
    o.registerProperty("Category").onInterface(kItemInterface).withGetter([] {
        return std::string("ApplicationStatus");
    });
    o.registerProperty("Id").onInterface(kItemInterface).withGetter([] {
        return std::string("mossfeather");
    });
    // The title is the current tooltip text.
    o.registerProperty("Title").onInterface(kItemInterface).withGetter([this] {
        std::lock_guard lock(mutex_);
        return toolTip_;
    });
    o.registerProperty("Status").onInterface(kItemInterface).withGetter([] {
        return std::string("Active");
    });
    o.registerProperty("WindowId").onInterface(kItemInterface).withGetter([] {
        return int32_t{0};
    });
    o.registerProperty("IconThemePath").onInterface(kItemInterface).withGetter([this] {
        return options_.iconThemePath.string();
    });
    o.registerProperty("IconName").onInterface(kItemInterface).withGetter([this] {
        return IconName();
    });
    o.registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([] {
        return std::vector<Pixmap>{};
    });
    o.registerProperty("OverlayIconName").onInterface(kItemInterface).withGetter([] {
        return std::string();
    });
    o.registerProperty("OverlayIconPixmap").onInterface(kItemInterface).withGetter([] {
        return std::vector<Pixmap>{};
    });
    o.registerProperty("AttentionIconName").onInterface(kItemInterface).withGetter([] {
        return std::string();
    });
    o.registerProperty("AttentionIconPixmap").onInterface(kItemInterface).withGetter([] {
        return std::vector<Pixmap>{};
    });
    o.registerProperty("AttentionMovieName").onInterface(kItemInterface).withGetter([] {
        return std::string();
    });
    o.registerProperty("ToolTip").onInterface(kItemInterface).withGetter([this] {
        return CurrentToolTip();
    });
    o.registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return false; });
    // Points hosts at the dbusmenu object exported at kMenuPath.
    o.registerProperty("Menu").onInterface(kItemInterface).withGetter([] {
        return sdbus::ObjectPath(kMenuPath);
    });
    o.registerSignal("NewTitle").onInterface(kItemInterface);
    o.registerSignal("NewIcon").onInterface(kItemInterface);
    o.registerSignal("NewAttentionIcon").onInterface(kItemInterface);
    o.registerSignal("NewOverlayIcon").onInterface(kItemInterface);
    o.registerSignal("NewToolTip").onInterface(kItemInterface);
    o.registerSignal("NewStatus").onInterface(kItemInterface).withParameters<std::string>();
    // Publishes everything registered above; the object answers no calls before this.
    o.finishRegistration();
}

}  // namespace mossfeather::platform
