// The libatspi thread: its main context, its task queue and its objects.
#include "platform/atspi/AtspiEngine.h"
#include "platform/atspi/AtspiCore.h"

namespace mossfeather::platform::atspi_detail {

struct TaskSource {
    GSource source;
    Engine* engine;
};

// Connects; throws AutomationError with the reason.
void Engine::Start() {
    std::promise<std::string> started;
    auto result = started.get_future();
    thread_ = std::thread([this, &started] { Main(started); });
    const std::string failure = result.get();
    if (!failure.empty()) {
        thread_.join();
        throw AutomationError(kErrorFail, failure);
    }
}

// Ends the thread; every element made here fails from now on.
void Engine::Stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    if (thread_.joinable()) {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
}

bool Engine::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return false;
        }
        tasks_.push_back(std::move(task));
        // Under the lock: the context lives until the thread has seen stopped_.
        g_main_context_wakeup(context_);
    }
    return true;
}

bool Engine::Healthy() {
    try {
        // Reading what is pending lets the connection notice a bus that has ended.
        Run([this] { dbus_connection_read_write(bus_, 0); });
        return Run([this] { return Connected(); });
    } catch (const AutomationError&) {
        return false;
    }
}

void Engine::Subscribe(const std::shared_ptr<AutomationCore>& core) {
    std::lock_guard lock(coresMutex_);
    std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
    cores_.push_back(core);
}

// The object behind an element (the desktop for 0).
AtspiAccessible* Engine::Object(std::uint64_t id) {
    if (id == 0) {
        return desktop_.get();
    }
    const auto found = objects_.find(id);
    if (found == objects_.end()) {
        throw AutomationError(kErrorElementNotAvailable, "element not available");
    }
    return found->second.get();
}

ElementRef Engine::MakeElement(AtspiAccessible* accessible, Level level) {
    const std::uint64_t id = ++lastId_;
    objects_.emplace(id, Ref(static_cast<AtspiAccessible*>(g_object_ref(accessible))));
    return std::make_shared<AtspiElement>(shared_from_this(), id, IdentityOf(accessible), level);
}

// Elements go in bursts (a search's results at once): their objects are let go in one
// task, so a burst wakes the libatspi thread once.
void Engine::Release(std::uint64_t id) {
    if (id == 0) {
        return;
    }
    bool first = false;
    {
        std::lock_guard lock(releaseMutex_);
        first = released_.empty();
        released_.push_back(id);
    }
    if (first) {
        Post([this] { ReleasePending(); });
    }
}

void Engine::Main(std::promise<std::string>& started) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    if (atspi_init() == 2 || !atspi_get_a11y_bus()) {
        atspi_exit();
        g_main_context_pop_thread_default(context_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        started.set_value("no accessibility bus (org.a11y.Bus does not answer)");
        return;
    }
    atspi_set_main_context(context_);
    const int timeout = static_cast<int>(options_.callTimeout.count());
    atspi_set_timeout(timeout, timeout);
    bus_ = atspi_get_a11y_bus();
    desktop_.reset(atspi_get_desktop(0));
    static GSourceFuncs functions = {
        [](GSource* source, gint* timeout) -> gboolean {
            *timeout = -1;
            return reinterpret_cast<TaskSource*>(source)->engine->Ready();
        },
        [](GSource* source) -> gboolean {
            return reinterpret_cast<TaskSource*>(source)->engine->Ready();
        },
        [](GSource* source, GSourceFunc, gpointer) -> gboolean {
            reinterpret_cast<TaskSource*>(source)->engine->RunTasks();
            return G_SOURCE_CONTINUE;
        },
        nullptr,
        nullptr,
        nullptr};
    GSource* source = g_source_new(&functions, sizeof(TaskSource));
    reinterpret_cast<TaskSource*>(source)->engine = this;
    g_source_attach(source, context_);

    x11_ = std::make_unique<X11Windows>();
    if (!x11_->Connected()) {
        x11_.reset();
    }
    listener_ = atspi_event_listener_new(
        [](AtspiEvent* event, void* engine) { static_cast<Engine*>(engine)->Queue(event); }, this,
        nullptr);
    for (const char* type :
         {"object:property-change:accessible-name", "object:property-change:accessible-description",
          "window:", "object:children-changed"}) {
        atspi_event_listener_register(listener_, type, nullptr);
    }
    for (auto& window : TopLevelWindows()) {
        const Identity identity = IdentityOf(window.get());
        known_.emplace(identity, std::move(window));
    }
    // Some toolkits (Qt) announce no window opening or closing: a look every so often
    // finds them, while window handlers are registered.
    GSource* timer = g_timeout_source_new(kReconcileMilliseconds);
    g_source_set_callback(
        timer,
        [](gpointer engine) -> gboolean {
            static_cast<Engine*>(engine)->Post(
                [engine] { static_cast<Engine*>(engine)->ReconcileAll(); });
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(timer, context_);
    started.set_value("");
    g_main_loop_run(loop_);

    for (const char* type :
         {"object:property-change:accessible-name", "object:property-change:accessible-description",
          "window:", "object:children-changed"}) {
        atspi_event_listener_deregister(listener_, type, nullptr);
    }
    g_object_unref(listener_);
    for (auto& event : events_) {
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }
    events_.clear();
    // Work still queued fails: the connection is closed.
    bus_ = nullptr;
    RunTasks();
    g_source_destroy(timer);
    g_source_unref(timer);
    objects_.clear();
    known_.clear();
    desktop_.reset();
    x11_.reset();
    g_source_destroy(source);
    g_source_unref(source);
    bus_ = nullptr;
    atspi_exit();
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

bool Engine::Ready() {
    std::lock_guard lock(mutex_);
    return !busy_ && !tasks_.empty();
}

void Engine::RunTasks() {
    busy_ = true;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                break;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
    busy_ = false;
}

void Engine::ReleasePending() {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(releaseMutex_);
        ids.swap(released_);
    }
    for (const auto id : ids) {
        objects_.erase(id);
    }
}

}  // namespace mossfeather::platform::atspi_detail
