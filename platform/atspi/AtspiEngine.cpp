// The libatspi thread: its main context, its task queue and its objects.
#include "platform/atspi/AtspiEngine.h"
#include "platform/atspi/AtspiCore.h"

#include <sys/time.h>

namespace mossfeather::platform::atspi_detail {

namespace {

// libatspi keeps every application it makes in a table of its own for the life of the
// process. atspi_exit() disposes them (no bus, no objects) but leaves them there, and a
// new atspi_init() hands them out as they are: each is recorded here, from its making to
// its freeing, so that a new connection can give them back what a new one gets.
std::mutex applicationsMutex;
std::set<AtspiApplication*>& Applications() {
    static auto* applications = new std::set<AtspiApplication*>;  // outlives every finalize
    return *applications;
}
void (*libraryConstructed)(GObject*) = nullptr;
void (*libraryFinalize)(GObject*) = nullptr;

void RecordApplications() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A weak reference would not do: disposing an object drops its weak references,
        // and the disposed applications are the ones to find again.
        auto* klass = G_OBJECT_CLASS(g_type_class_ref(ATSPI_TYPE_APPLICATION));
        libraryConstructed = klass->constructed;
        libraryFinalize = klass->finalize;
        klass->constructed = [](GObject* object) {
            {
                std::lock_guard lock(applicationsMutex);
                Applications().insert(ATSPI_APPLICATION(object));
            }
            if (libraryConstructed) {
                libraryConstructed(object);
            }
        };
        klass->finalize = [](GObject* object) {
            {
                std::lock_guard lock(applicationsMutex);
                Applications().erase(ATSPI_APPLICATION(object));
            }
            libraryFinalize(object);
        };
    });
}

// Right after atspi_init(), before anything reads a reply: every application of an ended
// connection gets what libatspi gives a new one (the bus, an empty object table, no root,
// nothing cached).
void ReviveApplications(DBusConnection* bus) {
    std::vector<AtspiApplication*> stale;
    {
        std::lock_guard lock(applicationsMutex);
        for (auto* application : Applications()) {
            if (application->bus != bus) {
                stale.push_back(application);
            }
        }
    }
    for (auto* application : stale) {
        if (application->bus || application->hash || application->root) {
            g_object_run_dispose(G_OBJECT(application));  // one the ended connection kept
        }
        application->bus = dbus_connection_ref(bus);
        application->hash = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_object_unref);
        application->root = nullptr;
        application->cache = ATSPI_CACHE_UNDEFINED;
        g_clear_pointer(&application->toolkit_name, g_free);
        g_clear_pointer(&application->toolkit_version, g_free);
        g_clear_pointer(&application->atspi_version, g_free);
        gettimeofday(&application->time_added, nullptr);
        if (application->bus_name && application->bus_name == kRegistryBusName) {
            // The table also lists the registry under its unique name, with no reference
            // of its own: when the new bus gives the registry the name it had, replacing
            // that entry drops a reference that this one stands for. The registry stays
            // in the table for good either way.
            g_object_ref(application);
        }
    }
}

}  // namespace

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
    Guard(found->second.get(), true);
    target_ = found->second.get();
    return target_;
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
    RecordApplications();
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
    ReviveApplications(atspi_get_a11y_bus());
    // libatspi moves its connection only to a context other than the one it last had, and
    // an earlier connection's context may have had this one's address: the default one
    // goes first.
    atspi_set_main_context(g_main_context_default());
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
    CancelProbes();
    // Work still queued fails: the connection is closed.
    bus_ = nullptr;
    RunTasks();
    g_source_destroy(timer);
    g_source_unref(timer);
    if (changeTimer_) {
        g_source_destroy(changeTimer_);
        g_source_unref(changeTimer_);
        changeTimer_ = nullptr;
    }
    changed_.clear();
    objects_.clear();
    known_.clear();
    desktop_.reset();
    x11_.reset();
    g_source_destroy(source);
    g_source_unref(source);
    bus_ = nullptr;
    // libatspi hands messages that came during a call to an idle source of this context
    // and keeps a pointer to it: it runs before the context goes, or a later connection
    // would find the pointer dangling.
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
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
