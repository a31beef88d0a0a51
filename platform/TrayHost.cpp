/*
 * Keeps the tray in maps guarded by one mutex_: loaded images by handle, shown icons by (window,
 * id), and windows with their message queues. Failed calls record their error in a per-thread slot
 * that TrayLastError reads. A test acts as the user through Deliver, which queues a closure for
 * the window running RunMessageLoop. It then waits on changed_ until the loop marks the closure
 * done; the loop runs each closure with the lock let go.
 */
#include "platform/TrayHost.h"

#include <memory>

#include "platform/StatusNotifierHost.h"

namespace mossfeather::platform {

namespace {
// thread_local, so each thread sees only the errors of its own calls.
thread_local uint32_t lastError = 0;
}  // namespace

uint32_t TrayLastError() {
    return lastError;
}

void SetTrayLastError(uint32_t error) {
    lastError = error;
}

IconImage InMemoryTrayHost::LoadIconImage(int resourceId) {
    std::lock_guard lock(mutex_);
    if (loadError_ != 0) {
        // The negative fault value converts to its unsigned form; the -2 below likewise reads back
        // as 0xFFFFFFFE.
        SetTrayLastError(static_cast<uint32_t>(loadError_));
        return 0;
    }
    if (resourceId <= 0) {
        SetTrayLastError(static_cast<uint32_t>(-2));
        return 0;
    }
    // Handles start at 1, so 0 stays "none". loaded_ counts every load while live_ drops destroyed
    // images, so LoadedImages minus LiveImages is the number destroyed.
    const IconImage image = nextImage_++;
    live_[image] = resourceId;
    ++loaded_;
    return image;
}

void InMemoryTrayHost::DestroyIconImage(IconImage image) {
    std::lock_guard lock(mutex_);
    live_.erase(image);
}

bool InMemoryTrayHost::Notify(TrayRequest request, const TrayIconRecord& record) {
    std::lock_guard lock(mutex_);
    if (record.window == 0) {
        SetTrayLastError(22);  // EINVAL
        return false;
    }
    const auto key = std::make_pair(record.window, record.id);
    auto found = shown_.find(key);
    switch (request) {
        case TrayRequest::Add:
            // The refusal fault is checked before the duplicate test; a duplicate add fails
            // without setting an error, as do the missing-icon cases below.
            if (addError_ != 0) {
                SetTrayLastError(addError_);
                return false;
            }
            if (found != shown_.end()) {
                return false;
            }
            // Add and Modify go on to apply the record's fields; Delete and SetVersion return from
            // the switch.
            found = shown_.emplace(key, Shown{}).first;
            break;
        case TrayRequest::Modify:
            if (found == shown_.end()) {
                return false;
            }
            break;
        case TrayRequest::Delete:
            if (found == shown_.end()) {
                return false;
            }
            shown_.erase(found);
            return true;
        case TrayRequest::SetVersion:
            if (found == shown_.end()) {
                return false;
            }
            found->second.version = record.version;
            return true;
    }
    Shown& shown = found->second;
    // The image is checked before the tooltip, so a Modify that fails here leaves the icon
    // unchanged, while an Add has already stored its entry.
    if (record.flags & kTrayIcon) {
        const auto image = live_.find(record.icon);
        if (image == live_.end()) {
            if (request == TrayRequest::Add) {
                shown.resource.reset();  // added without an image
            } else {
                return false;
            }
        } else {
            shown.resource = image->second;  // a copy: the caller's image may go
        }
    }
    if (record.flags & kTrayTip) {
        shown.tooltip = record.tooltip;
    }
    return true;
}

TrayWindow InMemoryTrayHost::CreateTrayWindow(TrayWindowProcedure& procedure) {
    std::lock_guard lock(mutex_);
    // Window handles start at 0x100, so 0 is never handed out and can signal failure.
    if (failWindows_) {
        return 0;
    }
    const TrayWindow window = nextWindow_++;
    // Only a pointer is stored, so the procedure must outlive the window.
    windows_[window].procedure = &procedure;
    return window;
}

void InMemoryTrayHost::DestroyTrayWindow(TrayWindow window) {
    std::lock_guard lock(mutex_);
    windows_.erase(window);
}

void InMemoryTrayHost::RunMessageLoop(TrayWindow window) {
    std::unique_lock lock(mutex_);
    auto found = windows_.find(window);
    if (found == windows_.end()) {
        return;
    }
    // Marking the loop before waiting lets WaitForLoop and Deliver find this window.
    found->second.looping = true;
    changed_.notify_all();
    for (;;) {
        // A PostQuit sent before the loop started ends it here at once.
        changed_.wait(lock, [&] {
            Window& w = windows_.at(window);
            return w.quit || !w.messages.empty();
        });
        Window& w = windows_.at(window);
        if (w.quit) {
            break;
        }
        Message message = std::move(w.messages.front());
        w.messages.pop_front();
        TrayWindowProcedure& procedure = *w.procedure;
        // The procedure runs without the lock, so it may call back into the host, such as Notify,
        // without deadlocking on the non-recursive mutex.
        lock.unlock();
        message.run(procedure);
        lock.lock();
        message.delivery->ran = true;
        message.delivery->done = true;
        changed_.notify_all();
    }
    Window& w = windows_.at(window);
    w.looping = false;
    // quit is reset so the same window can run its loop again later.
    w.quit = false;
    // Messages left are dropped; their senders learn that they did not run.
    for (Message& message : w.messages) {
        message.delivery->done = true;
    }
    w.messages.clear();
    changed_.notify_all();
}

void InMemoryTrayHost::PostQuit(TrayWindow window) {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(window);
    if (found != windows_.end()) {
        found->second.quit = true;
        changed_.notify_all();
    }
}

std::optional<int> InMemoryTrayHost::ShownIcon(TrayWindow window, uint32_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = shown_.find({window, id});
    return found == shown_.end() ? std::nullopt : found->second.resource;
}

std::optional<std::string> InMemoryTrayHost::ShownTooltip(TrayWindow window, uint32_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = shown_.find({window, id});
    if (found == shown_.end()) {
        return std::nullopt;
    }
    return found->second.tooltip;
}

std::optional<int> InMemoryTrayHost::ResourceOf(IconImage image) const {
    std::lock_guard lock(mutex_);
    const auto found = live_.find(image);
    return found == live_.end() ? std::nullopt : std::optional<int>(found->second);
}

int InMemoryTrayHost::LiveImages() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(live_.size());
}

int InMemoryTrayHost::LoadedImages() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

void InMemoryTrayHost::FailWindows(bool fail) {
    std::lock_guard lock(mutex_);
    failWindows_ = fail;
}

void InMemoryTrayHost::FailLoads(int32_t error) {
    std::lock_guard lock(mutex_);
    loadError_ = error;
}

void InMemoryTrayHost::RefuseAdds(uint32_t error) {
    std::lock_guard lock(mutex_);
    addError_ = error;
}

// Returns the first looping window in handle order, or none if patience runs out.
std::optional<TrayWindow> InMemoryTrayHost::WaitForLoop(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    std::optional<TrayWindow> looping;
    changed_.wait_for(lock, patience, [&] {
        for (const auto& [window, w] : windows_) {
            if (w.looping) {
                looping = window;
                return true;
            }
        }
        return false;
    });
    return looping;
}

bool InMemoryTrayHost::LoopRunning() const {
    std::lock_guard lock(mutex_);
    for (const auto& [window, w] : windows_) {
        if (w.looping) {
            return true;
        }
    }
    return false;
}

bool InMemoryTrayHost::Deliver(std::function<void(TrayWindowProcedure&)> run,
                               std::chrono::milliseconds patience) {
    // patience is spent twice, once finding the loop and once waiting for the handling, so the
    // default of 10 s can stretch to 20 s.
    const std::optional<TrayWindow> window = WaitForLoop(patience);
    if (!window) {
        return false;
    }
    // Shared with the queued message, so the loop can still mark it after Deliver has returned.
    auto delivery = std::make_shared<Delivery>();
    std::unique_lock lock(mutex_);
    const auto found = windows_.find(*window);
    // The loop may have quit between WaitForLoop and taking the lock again.
    if (found == windows_.end() || !found->second.looping) {
        return false;
    }
    found->second.messages.push_back(Message{std::move(run), delivery});
    changed_.notify_all();
    changed_.wait_for(lock, patience, [&] { return delivery->done; });
    // ran is set only after the closure returns, so a message dropped at quit, or not run within
    // patience, gives false.
    return delivery->ran;
}

std::optional<TrayMenu> InMemoryTrayHost::RightClick(std::chrono::milliseconds patience) {
    // The result lives in a shared slot that the closure holds, so a late run never writes into a
    // finished frame.
    auto menu = std::make_shared<std::optional<TrayMenu>>();
    if (!Deliver([menu](TrayWindowProcedure& procedure) { *menu = procedure.OnContextMenu(); },
                 patience)) {
        return std::nullopt;
    }
    return *menu;
}

bool InMemoryTrayHost::Choose(uint32_t commandId, uint32_t error,
                              std::chrono::milliseconds patience) {
    return Deliver(
        [commandId, error](TrayWindowProcedure& procedure) {
            procedure.OnMenuClosed(commandId, error);
        },
        patience);
}

bool InMemoryTrayHost::LeftClick(std::chrono::milliseconds patience) {
    return Deliver([](TrayWindowProcedure& procedure) { procedure.OnSelect(); }, patience);
}

TrayHost& DefaultTrayHost() {
    // Made on the first call and kept for the life of the process.
    static StatusNotifierHost host;
    return host;
}

}  // namespace mossfeather::platform
