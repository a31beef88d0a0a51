#include "platform/StatusNotifierHost.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/Debug.h"
#include "platform/Settings.h"

namespace mossfeather::platform {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Menu ids of separators and submenus, apart from the command ids.
constexpr int32_t kFirstOtherMenuId = 1'000'000;

using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;
using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;

// dbusmenu labels mark their access key with "_"; a plain underscore is written twice.
std::string Label(const std::string& text) {
    std::string label;
    for (const char c : text) {
        label.push_back(c);
        if (c == '_') {
            label.push_back('_');
        }
    }
    return label;
}

struct MenuNode {
    Properties properties;
    std::vector<int32_t> children;
};

// The menu as dbusmenu sees it: root 0, command items under their command ids.
std::map<int32_t, MenuNode> Flatten(const TrayMenu& menu) {
    std::map<int32_t, MenuNode> nodes;
    int32_t nextOther = kFirstOtherMenuId;
    std::function<std::vector<int32_t>(const std::vector<TrayMenuItem>&)> add =
        [&](const std::vector<TrayMenuItem>& items) {
            std::vector<int32_t> ids;
            for (const TrayMenuItem& item : items) {
                MenuNode node;
                int32_t id = 0;
                switch (item.kind) {
                    case TrayMenuItem::Kind::Separator:
                        id = nextOther++;
                        node.properties["type"] = sdbus::Variant(std::string("separator"));
                        break;
                    case TrayMenuItem::Kind::Submenu:
                        id = nextOther++;
                        node.properties["label"] = sdbus::Variant(Label(item.text));
                        node.properties["children-display"] =
                            sdbus::Variant(std::string("submenu"));
                        node.children = add(item.items);
                        break;
                    case TrayMenuItem::Kind::Command:
                        id = static_cast<int32_t>(item.id);
                        node.properties["label"] = sdbus::Variant(Label(item.text));
                        if (item.radioCheck || item.checked) {
                            node.properties["toggle-type"] = sdbus::Variant(
                                std::string(item.radioCheck ? "radio" : "checkmark"));
                            node.properties["toggle-state"] =
                                sdbus::Variant(static_cast<int32_t>(item.checked ? 1 : 0));
                        }
                        break;
                }
                node.properties["enabled"] = sdbus::Variant(!item.disabled);
                nodes[id] = std::move(node);
                ids.push_back(id);
            }
            return ids;
        };
    nodes[0].children = add(menu.items);
    nodes[0].properties["children-display"] = sdbus::Variant(std::string("submenu"));
    return nodes;
}

Properties Pick(const Properties& all, const std::vector<std::string>& names) {
    if (names.empty()) {
        return all;
    }
    Properties picked;
    for (const std::string& name : names) {
        const auto found = all.find(name);
        if (found != all.end()) {
            picked.insert(*found);
        }
    }
    return picked;
}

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

// One window: its connection, the item and menu objects, and what other threads post to
// its loop. Everything that touches the connection runs on the loop's thread.
class StatusNotifierHost::Session {
public:
    Session(const Options& options, TrayWindowProcedure& procedure, std::string busName)
        : options_(options), procedure_(procedure), busName_(std::move(busName)) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "no eventfd");
        }
        connection_ = options.busAddress.empty()
                          ? sdbus::createSessionBusConnection()
                          : sdbus::createSessionBusConnectionWithAddress(options.busAddress);
        connection_->requestName(busName_);
        RegisterItem();
        RegisterMenu();
        watcher_ = sdbus::createProxy(*connection_, kWatcherName, kWatcherPath);
        watcherOwner_ = connection_->addMatch(
            std::string("type='signal',sender='org.freedesktop.DBus',"
                        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                kWatcherName + "'",
            [this](sdbus::Message& message) { OnWatcherOwnerChanged(message); });
    }

    ~Session() {
        watcherOwner_.reset();
        watcher_.reset();
        menu_.reset();
        item_.reset();
        connection_.reset();
        ::close(wake_);
    }

    // --- any thread ---

    void SetIcon(std::string name) {
        std::lock_guard lock(mutex_);
        iconName_ = std::move(name);
        iconChanged_ = true;
        Wake();
    }
    void SetToolTip(std::string text) {
        std::lock_guard lock(mutex_);
        toolTip_ = std::move(text);
        toolTipChanged_ = true;
        Wake();
    }
    void Quit() {
        std::lock_guard lock(mutex_);
        quit_ = true;
        Wake();
    }
    bool Added() const { return added_.load(); }

    // --- the loop's thread ---

    // 0 when the watcher took the item or none runs yet (the item waits for one), else
    // why not.
    uint32_t Register() {
        try {
            watcher_->callMethod("RegisterStatusNotifierItem")
                .onInterface(kWatcherName)
                .withTimeout(options_.callTimeout)
                .withArguments(busName_);
        } catch (const sdbus::Error& error) {
            const uint32_t why = ErrorOfCall(error);
            if (why != ENOENT) {
                DebugPrintf("tray: the status-notifier watcher did not take the item: %s\n",
                            error.getName().c_str());
                return why;
            }
            DebugOutput(
                "tray: no status-notifier watcher yet; the icon shows once a panel "
                "starts\n");
        }
        added_ = true;
        return 0;
    }
    // Hosts drop an item whose name leaves the bus.
    void Unregister() {
        if (added_.exchange(false)) {
            try {
                connection_->releaseName(busName_);
            } catch (const sdbus::Error&) {
            }
        }
    }

    void Loop() {
        for (;;) {
            try {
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
            if (builtOnce_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    nextRefresh_ - std::chrono::steady_clock::now());
                const int refreshIn = static_cast<int>(std::max<int64_t>(left.count(), 0));
                timeout = timeout < 0 ? refreshIn : std::min(timeout, refreshIn);
            }
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
                break;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
            }
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                DebugOutput("tray: bus connection closed\n");
                break;
            }
        }
        std::lock_guard lock(mutex_);
        quit_ = false;
    }

private:
    void Wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = ::write(wake_, &one, sizeof one);
    }

    // Emits what other threads changed; false once asked to quit.
    bool HandlePosted() {
        bool icon = false;
        bool toolTip = false;
        {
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

    std::string IconName() const {
        std::lock_guard lock(mutex_);
        return iconName_;
    }
    ToolTip CurrentToolTip() const {
        std::lock_guard lock(mutex_);
        return ToolTip(iconName_, std::vector<Pixmap>{}, toolTip_, std::string());
    }

    void OnWatcherOwnerChanged(sdbus::Message& message) {
        std::string name;
        std::string oldOwner;
        std::string newOwner;
        message >> name >> oldOwner >> newOwner;
        // A panel restarted: its new watcher knows nothing of the item.
        if (name == kWatcherName && !newOwner.empty() && added_) {
            Register();
        }
    }

    // Guards against a procedure's failure leaving through the bus library.
    template <class F>
    static auto Guarded(F&& f) {
        try {
            return f();
        } catch (const sdbus::Error&) {
            throw;
        } catch (const std::exception& error) {
            throw sdbus::Error("org.freedesktop.DBus.Error.Failed", error.what());
        }
    }

    void RegisterItem() {
        item_ = sdbus::createObject(*connection_, kItemPath);
        auto& o = *item_;
        o.registerMethod("Activate")
            .onInterface(kItemInterface)
            .implementedAs(
                [this](int32_t, int32_t) { Guarded([this] { procedure_.OnSelect(); }); });
        o.registerMethod("SecondaryActivate")
            .onInterface(kItemInterface)
            .implementedAs([](int32_t, int32_t) {});
        // The menu is offered through dbusmenu; hosts that ask for a menu of their own
        // get nothing.
        o.registerMethod("ContextMenu")
            .onInterface(kItemInterface)
            .implementedAs([](int32_t, int32_t) {});
        o.registerMethod("Scroll")
            .onInterface(kItemInterface)
            .implementedAs([](int32_t, const std::string&) {});
        o.registerProperty("Category").onInterface(kItemInterface).withGetter([] {
            return std::string("ApplicationStatus");
        });
        o.registerProperty("Id").onInterface(kItemInterface).withGetter([] {
            return std::string("mossfeather");
        });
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
        o.registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] {
            return false;
        });
        o.registerProperty("Menu").onInterface(kItemInterface).withGetter([] {
            return sdbus::ObjectPath(kMenuPath);
        });
        o.registerSignal("NewTitle").onInterface(kItemInterface);
        o.registerSignal("NewIcon").onInterface(kItemInterface);
        o.registerSignal("NewAttentionIcon").onInterface(kItemInterface);
        o.registerSignal("NewOverlayIcon").onInterface(kItemInterface);
        o.registerSignal("NewToolTip").onInterface(kItemInterface);
        o.registerSignal("NewStatus").onInterface(kItemInterface).withParameters<std::string>();
        o.finishRegistration();
    }

    // Builds the menu anew from the window; true when it differs from the one before.
    bool Rebuild() {
        std::optional<TrayMenu> menu = Guarded([this] { return procedure_.OnContextMenu(); });
        return Take(menu ? std::move(*menu) : TrayMenu{});
    }
    bool Take(TrayMenu shown) {
        nextRefresh_ = std::chrono::steady_clock::now() + options_.menuRefresh;
        if (builtOnce_ && shown == menuModel_) {
            return false;
        }
        builtOnce_ = true;
        menuModel_ = std::move(shown);
        nodes_ = Flatten(menuModel_);
        ++revision_;
        return true;
    }

    // Tells a host that read the menu when it has changed since.
    void RefreshMenu() {
        if (!builtOnce_) {
            return;  // nobody has read it
        }
        std::optional<TrayMenu> menu;
        try {
            menu = procedure_.CurrentMenu();
        } catch (const std::exception& error) {
            DebugPrintf("tray: menu not built: %s\n", error.what());
        }
        if (Take(menu ? std::move(*menu) : TrayMenu{})) {
            menu_->emitSignal("LayoutUpdated")
                .onInterface(kMenuInterface)
                .withArguments(revision_, int32_t{0});
        }
    }
    void RefreshMenuWhenDue() {
        if (builtOnce_ && std::chrono::steady_clock::now() >= nextRefresh_) {
            RefreshMenu();
        }
    }

    Layout LayoutOf(int32_t id, int32_t depth, const std::vector<std::string>& names) const {
        const auto found = nodes_.find(id);
        if (found == nodes_.end()) {
            throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownId", "no such menu item");
        }
        std::vector<sdbus::Variant> children;
        if (depth != 0) {
            for (const int32_t child : found->second.children) {
                children.emplace_back(LayoutOf(child, depth < 0 ? -1 : depth - 1, names));
            }
        }
        return Layout(id, Pick(found->second.properties, names), std::move(children));
    }

    void Clicked(int32_t id, const std::string& eventId) {
        if (eventId != "clicked" || id <= 0 || id >= kFirstOtherMenuId ||
            !menuModel_.FindCommand(static_cast<uint32_t>(id))) {
            return;
        }
        Guarded([&] { procedure_.OnMenuClosed(static_cast<uint32_t>(id), 0); });
        RefreshMenu();
    }

    void RegisterMenu() {
        menu_ = sdbus::createObject(*connection_, kMenuPath);
        auto& o = *menu_;
        o.registerMethod("GetLayout")
            .onInterface(kMenuInterface)
            .implementedAs(
                [this](int32_t parentId, int32_t depth, const std::vector<std::string>& names) {
                    // The root is asked for when the menu is about to show: build it now.
                    if (parentId == 0 || !builtOnce_) {
                        Rebuild();
                    }
                    return std::make_tuple(revision_, LayoutOf(parentId, depth, names));
                })
            .withInputParamNames("parentId", "recursionDepth", "propertyNames")
            .withOutputParamNames("revision", "layout");
        o.registerMethod("GetGroupProperties")
            .onInterface(kMenuInterface)
            .implementedAs(
                [this](const std::vector<int32_t>& ids, const std::vector<std::string>& names) {
                    std::vector<sdbus::Struct<int32_t, Properties>> result;
                    for (const int32_t id : ids) {
                        const auto found = nodes_.find(id);
                        if (found != nodes_.end()) {
                            result.emplace_back(id, Pick(found->second.properties, names));
                        }
                    }
                    return result;
                });
        o.registerMethod("GetProperty")
            .onInterface(kMenuInterface)
            .implementedAs([this](int32_t id, const std::string& name) {
                const auto found = nodes_.find(id);
                if (found == nodes_.end() || !found->second.properties.contains(name)) {
                    throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownId",
                                       "no such menu item or property");
                }
                return found->second.properties.at(name);
            });
        o.registerMethod("Event")
            .onInterface(kMenuInterface)
            .implementedAs([this](int32_t id, const std::string& eventId, const sdbus::Variant&,
                                  uint32_t) { Clicked(id, eventId); });
        o.registerMethod("EventGroup")
            .onInterface(kMenuInterface)
            .implementedAs(
                [this](const std::vector<
                       sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>>& events) {
                    std::vector<int32_t> unknown;
                    for (const auto& event : events) {
                        const int32_t id = event.get<0>();
                        if (!nodes_.contains(id)) {
                            unknown.push_back(id);
                            continue;
                        }
                        Clicked(id, event.get<1>());
                    }
                    return unknown;
                });
        o.registerMethod("AboutToShow")
            .onInterface(kMenuInterface)
            .implementedAs([this](int32_t id) { return id == 0 ? Rebuild() : false; });
        o.registerMethod("AboutToShowGroup")
            .onInterface(kMenuInterface)
            .implementedAs([this](const std::vector<int32_t>& ids) {
                std::vector<int32_t> updates;
                for (const int32_t id : ids) {
                    if (id == 0 && Rebuild()) {
                        updates.push_back(0);
                    }
                }
                return std::make_tuple(updates, std::vector<int32_t>{});
            });
        o.registerProperty("Version").onInterface(kMenuInterface).withGetter([] {
            return uint32_t{3};
        });
        o.registerProperty("TextDirection").onInterface(kMenuInterface).withGetter([] {
            return std::string("ltr");
        });
        o.registerProperty("Status").onInterface(kMenuInterface).withGetter([] {
            return std::string("normal");
        });
        o.registerProperty("IconThemePath").onInterface(kMenuInterface).withGetter([] {
            return std::vector<std::string>{};
        });
        o.registerSignal("ItemsPropertiesUpdated")
            .onInterface(kMenuInterface)
            .withParameters<std::vector<sdbus::Struct<int32_t, Properties>>,
                            std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>();
        o.registerSignal("LayoutUpdated")
            .onInterface(kMenuInterface)
            .withParameters<uint32_t, int32_t>();
        o.registerSignal("ItemActivationRequested")
            .onInterface(kMenuInterface)
            .withParameters<int32_t, uint32_t>();
        o.finishRegistration();
    }

    const Options& options_;
    TrayWindowProcedure& procedure_;
    const std::string busName_;
    int wake_ = -1;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> item_;
    std::unique_ptr<sdbus::IObject> menu_;
    std::unique_ptr<sdbus::IProxy> watcher_;
    sdbus::Slot watcherOwner_;
    std::atomic<bool> added_{false};

    // The loop's thread only.
    TrayMenu menuModel_;
    std::map<int32_t, MenuNode> nodes_ = Flatten(TrayMenu{});
    uint32_t revision_ = 0;
    bool builtOnce_ = false;
    std::chrono::steady_clock::time_point nextRefresh_;

    // Guards what other threads post.
    mutable std::mutex mutex_;
    std::string iconName_;
    std::string toolTip_;
    bool iconChanged_ = false;
    bool toolTipChanged_ = false;
    bool quit_ = false;
};

StatusNotifierHost::StatusNotifierHost(Options options) : options_(std::move(options)) {
    if (options_.iconThemePath.empty()) {
        options_.iconThemePath = settings::TrayIconThemePath();
    }
}

StatusNotifierHost::~StatusNotifierHost() = default;

std::string StatusNotifierHost::IconName(int resourceId) {
    switch (resourceId) {
        case 101:
            return "mossfeather-no-keyboard";
        case 102:
            return "mossfeather-zoom";
        case 103:
            return "mossfeather-teams";
        case 104:
            return "mossfeather-skype";
        case 105:
            return "mossfeather-google-meet";
        case 106:
            return "mossfeather-custom";
        case 109:
            return "mossfeather-no-keyboard-update";
        case 110:
            return "mossfeather-zoom-update";
        case 111:
            return "mossfeather-teams-update";
        case 112:
            return "mossfeather-skype-update";
        case 113:
            return "mossfeather-google-meet-update";
        case 114:
            return "mossfeather-custom-update";
        default:
            return "";
    }
}

std::filesystem::path StatusNotifierHost::IconFile(int resourceId) const {
    const std::string name = IconName(resourceId);
    if (name.empty()) {
        return {};
    }
    return options_.iconThemePath / "hicolor" / "scalable" / "apps" / (name + ".svg");
}

IconImage StatusNotifierHost::LoadIconImage(int resourceId) {
    const std::filesystem::path file = IconFile(resourceId);
    std::error_code error;
    if (file.empty() || !std::filesystem::is_regular_file(file, error)) {
        SetTrayLastError(static_cast<uint32_t>(-ENOENT));
        return 0;
    }
    std::lock_guard lock(mutex_);
    const IconImage image = nextImage_++;
    images_[image] = resourceId;
    return image;
}

void StatusNotifierHost::DestroyIconImage(IconImage image) {
    std::lock_guard lock(mutex_);
    images_.erase(image);
}

std::shared_ptr<StatusNotifierHost::Session> StatusNotifierHost::Find(TrayWindow window) const {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(window);
    return found == sessions_.end() ? nullptr : found->second;
}

bool StatusNotifierHost::Notify(TrayRequest request, const TrayIconRecord& record) {
    const std::shared_ptr<Session> session = Find(record.window);
    if (!session) {
        SetTrayLastError(EINVAL);
        return false;
    }
    std::optional<std::string> iconName;
    if (record.flags & kTrayIcon) {
        std::lock_guard lock(mutex_);
        const auto image = images_.find(record.icon);
        if (image != images_.end()) {
            iconName = IconName(image->second);
        } else if (request != TrayRequest::Add) {
            SetTrayLastError(EINVAL);
            return false;
        }
    }
    switch (request) {
        case TrayRequest::Add: {
            if (session->Added()) {
                SetTrayLastError(EEXIST);
                return false;
            }
            session->SetIcon(iconName.value_or(""));
            if (record.flags & kTrayTip) {
                session->SetToolTip(record.tooltip);
            }
            const uint32_t error = session->Register();
            if (error != 0) {
                SetTrayLastError(error);
                return false;
            }
            return true;
        }
        case TrayRequest::Modify:
            if (!session->Added()) {
                SetTrayLastError(ENOENT);
                return false;
            }
            if (iconName) {
                session->SetIcon(*iconName);
            }
            if (record.flags & kTrayTip) {
                session->SetToolTip(record.tooltip);
            }
            return true;
        case TrayRequest::Delete:
            session->Unregister();
            return true;
        case TrayRequest::SetVersion:
            return session->Added();
    }
    return false;
}

TrayWindow StatusNotifierHost::CreateTrayWindow(TrayWindowProcedure& procedure) {
    TrayWindow window = 0;
    {
        std::lock_guard lock(mutex_);
        window = nextWindow_++;
    }
    const std::string busName =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(window);
    try {
        auto session = std::make_shared<Session>(options_, procedure, busName);
        std::lock_guard lock(mutex_);
        sessions_[window] = std::move(session);
        return window;
    } catch (const sdbus::Error& error) {
        DebugPrintf("tray: no session bus for the icon: %s\n", error.getName().c_str());
        return 0;
    }
}

void StatusNotifierHost::DestroyTrayWindow(TrayWindow window) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        const auto found = sessions_.find(window);
        if (found == sessions_.end()) {
            return;
        }
        session = std::move(found->second);
        sessions_.erase(found);
    }
}

void StatusNotifierHost::RunMessageLoop(TrayWindow window) {
    if (const std::shared_ptr<Session> session = Find(window)) {
        session->Loop();
    }
}

void StatusNotifierHost::PostQuit(TrayWindow window) {
    if (const std::shared_ptr<Session> session = Find(window)) {
        session->Quit();
    }
}

std::string StatusNotifierHost::ItemBusName(TrayWindow window) const {
    if (!Find(window)) {
        return "";
    }
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
           std::to_string(window);
}

}  // namespace mossfeather::platform
