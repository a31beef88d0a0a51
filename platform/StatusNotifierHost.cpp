/*
 * Implements TrayHost with StatusNotifierItem sessions, keeping two tables under one mutex. One
 * maps IconImage handles to resource ids; the other maps TrayWindow ids to bus Sessions. A window
 * must come from CreateTrayWindow first. Notify then resolves a record's window and icon handle
 * and forwards Add, Modify and Delete to that Session, while RunMessageLoop and PostQuit drive its
 * loop. Each failure is reported through SetTrayLastError.
 */
#include "platform/StatusNotifierHost.h"

#include <cerrno>
#include <utility>

#include "platform/Debug.h"
#include "platform/Settings.h"
#include "platform/StatusNotifierSession.h"

namespace mossfeather::platform {

StatusNotifierHost::StatusNotifierHost(Options options) : options_(std::move(options)) {
    if (options_.iconThemePath.empty()) {
        options_.iconThemePath = settings::TrayIconThemePath();
    }
}

StatusNotifierHost::~StatusNotifierHost() = default;

// Unknown resource ids give "". IconFile turns that into an empty path, and LoadIconImage turns it
// into a failure.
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
    // The file must exist when the image is loaded, but only the resource id is stored; Notify
    // later hands its name to the session.
    if (file.empty() || !std::filesystem::is_regular_file(file, error)) {
        SetTrayLastError(static_cast<uint32_t>(-ENOENT));
        return 0;
    }
    std::lock_guard lock(mutex_);
    // Handles start at 1 and only grow, so 0 is never a valid handle and serves as the failure
    // value.
    const IconImage image = nextImage_++;
    images_[image] = resourceId;
    return image;
}

// Erasing a handle that is not in the table does nothing.
void StatusNotifierHost::DestroyIconImage(IconImage image) {
    std::lock_guard lock(mutex_);
    images_.erase(image);
}

std::shared_ptr<StatusNotifierHost::Session> StatusNotifierHost::Find(TrayWindow window) const {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(window);
    // Returns a copy of the shared_ptr, so the caller's session outlives a concurrent
    // DestroyTrayWindow.
    return found == sessions_.end() ? nullptr : found->second;
}

bool StatusNotifierHost::Notify(TrayRequest request, const TrayIconRecord& record) {
    const std::shared_ptr<Session> session = Find(record.window);
    if (!session) {
        SetTrayLastError(EINVAL);
        return false;
    }
    std::optional<std::string> iconName;
    // An unknown handle is tolerated only on Add, where the icon is then set to "". Modify, Delete
    // and SetVersion fail with EINVAL.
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
            // Register also returns 0 when no watcher is running yet; the item then waits for one.
            const uint32_t error = session->Register();
            if (error != 0) {
                SetTrayLastError(error);
                return false;
            }
            return true;
        }
        // Modify only changes what the record's flags name, so an icon that is not flagged stays
        // as it is.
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
        // Delete succeeds even for a window that was never added.
        case TrayRequest::Delete:
            session->Unregister();
            return true;
        // SetVersion changes nothing and only reports whether the icon was added.
        case TrayRequest::SetVersion:
            return session->Added();
    }
    return false;
}

TrayWindow StatusNotifierHost::CreateTrayWindow(TrayWindowProcedure& procedure) {
    TrayWindow window = 0;
    {
        std::lock_guard lock(mutex_);
        // The id is used up even if the session fails. For example, pid 4242 and window 1 give
        // "org.kde.StatusNotifierItem-4242-1".
        window = nextWindow_++;
    }
    const std::string busName =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(window);
    try {
        // The session, with its bus connection, is built without holding mutex_; the lock is taken
        // only to store it.
        auto session = std::make_shared<Session>(options_, procedure, busName);
        std::lock_guard lock(mutex_);
        sessions_[window] = std::move(session);
        return window;
    } catch (const sdbus::Error& error) {
        NoticePrintf(NoticeLevel::Warning, "tray: no session bus for the icon: %s",
                     error.getName().c_str());
        // 0 means failure, because window ids start at 1.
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
        // The session is moved out so that its destructor, which closes the bus connection, runs
        // after mutex_ is released. Holders from Find keep it alive longer.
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
    // This must build the same name that CreateTrayWindow requested for the window.
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
           std::to_string(window);
}

}  // namespace mossfeather::platform
