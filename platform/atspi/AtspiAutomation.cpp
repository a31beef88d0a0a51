// Our headers first: Xlib (through X11Windows) and GLib define macros that clash.
#include "platform/atspi/AtspiAutomation.h"

#include "platform/Debug.h"
#include "platform/DeliveryGuard.h"
#include "platform/X11Windows.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <variant>

namespace mossfeather::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Control types of roles that have no UIA counterpart here: this base plus the role.
constexpr std::int32_t kOtherControlTypeBase = 60000;
constexpr std::string_view kRegistryBusName = "org.a11y.atspi.Registry";
constexpr std::string_view kRootPath = "/org/a11y/atspi/accessible/root";
constexpr int kMaxDepth = 256;
constexpr guint kReconcileMilliseconds = 1000;

// An element's identity on the bus: its application's bus name and its object path.
struct Identity {
    std::string bus;
    std::string path;
    auto operator<=>(const Identity&) const = default;
};

const Identity kDesktopIdentity{"", "desktop"};

Identity IdentityOf(AtspiAccessible* accessible) {
    auto* object = ATSPI_OBJECT(accessible);
    return {object->app && object->app->bus_name ? object->app->bus_name : "",
            object->path ? object->path : ""};
}

bool IsDesktop(const Identity& identity) {
    return identity.bus == kRegistryBusName;
}

bool IsApplication(const Identity& identity) {
    return !IsDesktop(identity) && identity.path == kRootPath;
}

// An owned GObject reference.
struct Unref {
    void operator()(gpointer object) const {
        if (object) {
            g_object_unref(object);
        }
    }
};
using Ref = std::unique_ptr<AtspiAccessible, Unref>;

// A GError filled by one libatspi call.
class CallError {
public:
    CallError() = default;
    ~CallError() { Clear(); }
    CallError(const CallError&) = delete;
    CallError& operator=(const CallError&) = delete;
    GError** Out() {
        Clear();
        return &error_;
    }
    explicit operator bool() const { return error_ != nullptr; }
    std::string Message() const { return error_ && error_->message ? error_->message : ""; }
    void Clear() {
        if (error_) {
            g_error_free(error_);
            error_ = nullptr;
        }
    }

private:
    GError* error_ = nullptr;
};

bool IsTimeout(const std::string& message) {
    for (std::string_view word :
         {"Timeout", "timed out", "NoReply", "did not receive a reply", "timeout"}) {
        if (message.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A failed call: an application that did not answer in time, or an element (or its
// application) that has gone.
[[noreturn]] void Fail(const CallError& error) {
    const std::string message = error.Message();
    if (IsTimeout(message)) {
        throw AutomationError(kErrorFail, "the application did not answer in time: " + message);
    }
    throw AutomationError(kErrorElementNotAvailable, "element not available: " + message);
}

std::optional<std::int64_t> AsNumber(const PropertyValue& value) {
    if (const auto* number = std::get_if<std::int32_t>(&value)) {
        return *number;
    }
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return *number;
    }
    return std::nullopt;
}

std::int32_t ControlTypeOfRole(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
            return kButtonControlType;
        case ATSPI_ROLE_PAGE_TAB:
            return kTabItemControlType;
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG:
            return kWindowControlType;
        case ATSPI_ROLE_PANEL:
        case ATSPI_ROLE_FILLER:
        case ATSPI_ROLE_SECTION:
        case ATSPI_ROLE_TOOL_BAR:
            return kPaneControlType;
        default:
            return kOtherControlTypeBase + static_cast<std::int32_t>(role);
    }
}

// The roles a control type comes from; empty for a control type of several roles the
// search cannot name (then every element is read).
std::vector<AtspiRole> RolesOf(std::int64_t controlType) {
    if (controlType >= kOtherControlTypeBase) {
        return {static_cast<AtspiRole>(controlType - kOtherControlTypeBase)};
    }
    switch (controlType) {
        case kButtonControlType:
            return {ATSPI_ROLE_PUSH_BUTTON, ATSPI_ROLE_TOGGLE_BUTTON};
        case kTabItemControlType:
            return {ATSPI_ROLE_PAGE_TAB};
        case kWindowControlType:
            return {ATSPI_ROLE_FRAME, ATSPI_ROLE_WINDOW, ATSPI_ROLE_DIALOG};
        case kPaneControlType:
            return {ATSPI_ROLE_PANEL, ATSPI_ROLE_FILLER, ATSPI_ROLE_SECTION, ATSPI_ROLE_TOOL_BAR};
        default:
            return {};
    }
}

// Where an element sits: the root (the desktop), a top-level window, or below one.
enum class Level { Root, Window, Inner };

class Engine;
class AutomationCore;

class AtspiElement final : public Element {
public:
    AtspiElement(std::shared_ptr<Engine> engine, std::uint64_t id, Identity identity, Level level)
        : engine_(std::move(engine)), id_(id), identity_(std::move(identity)), level_(level) {}
    ~AtspiElement() override;

    std::optional<std::string> CurrentName() override;
    std::optional<std::string> CurrentClassName() override;
    std::optional<std::int32_t> CurrentControlType() override;
    std::optional<WindowHandle> CurrentNativeWindowHandle() override;
    std::vector<ElementRef> FindAll(int scope, const Condition& condition) override;
    ElementRef FindFirst(int scope, const Condition& condition) override;
    ElementRef FindFirstNamed(int scope, const Condition& condition,
                              const std::function<bool(const std::string&)>& test) override;
    std::shared_ptr<InvokePattern> GetInvokePattern() override;
    std::shared_ptr<ExpandCollapsePattern> GetExpandCollapsePattern() override;
    std::shared_ptr<TogglePattern> GetTogglePattern() override;
    std::shared_ptr<LegacyIAccessiblePattern> GetLegacyIAccessiblePattern() override;

    const Identity& Id() const { return identity_; }
    std::uint64_t Handle() const { return id_; }
    Level GetLevel() const { return level_; }
    const std::shared_ptr<Engine>& GetEngine() const { return engine_; }

private:
    std::vector<ElementRef> Find(int scope, const Condition& condition, bool first,
                                 std::function<bool(const std::string&)> nameTest = {});

    std::shared_ptr<Engine> engine_;
    std::uint64_t id_;  // 0: the desktop
    Identity identity_;
    Level level_;
};

// What an element's actions and states offer to the patterns.
struct Actions {
    int count = 0;
    int press = -1;
    int toggle = -1;
    int expand = -1;
    int collapse = -1;
    bool checkable = false;
    bool expandable = false;
};

// An event on its way to handlers: the element, its identity and its ancestors' up to
// the root (which covers the scopes), what happened.
struct Delivery {
    ElementRef sender;
    std::vector<Identity> chain;
    int propertyId = 0;  // 0: an automation event
    int eventId = 0;
    PropertyValue value;
};

struct Registration {
    Identity element;
    int scope = 0;
    int eventId = 0;  // 0: property changes
    std::vector<int> propertyIds;
    std::shared_ptr<PropertyChangedEventHandler> property;
    std::shared_ptr<AutomationEventHandler> automation;
    std::shared_ptr<DeliveryGuard> guard = std::make_shared<DeliveryGuard>();
};

bool Covers(const Identity& element, int scope, const std::vector<Identity>& chain) {
    for (std::size_t k = 0; k < chain.size(); ++k) {
        if (chain[k] == element) {
            if (k == 0) {
                return (scope & TreeScopeElement) != 0;
            }
            if (k == 1) {
                return (scope & (TreeScopeChildren | TreeScopeDescendants)) != 0;
            }
            return (scope & TreeScopeDescendants) != 0;
        }
    }
    return false;
}

// One Automation's handlers and the thread that calls them (never the libatspi thread,
// so handlers may search and register).
class AutomationCore : public std::enable_shared_from_this<AutomationCore> {
public:
    void Start() {
        worker_ = std::thread([self = shared_from_this()] { self->Work(); });
    }

    void Add(std::shared_ptr<Registration> registration) {
        std::lock_guard lock(mutex_);
        registrations_.push_back(std::move(registration));
    }

    // Removes the registrations that match; waits for their deliveries in progress.
    void Remove(const std::function<bool(const Registration&)>& which) {
        std::vector<std::shared_ptr<Registration>> removed;
        {
            std::lock_guard lock(mutex_);
            for (auto it = registrations_.begin(); it != registrations_.end();) {
                if (which(**it)) {
                    removed.push_back(*it);
                    it = registrations_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& registration : removed) {
            registration->guard->Close();
        }
    }

    bool Wants(int propertyId) {
        std::lock_guard lock(mutex_);
        return std::any_of(registrations_.begin(), registrations_.end(), [&](const auto& r) {
            return propertyId == 0
                       ? r->eventId != 0
                       : r->eventId == 0 && std::find(r->propertyIds.begin(), r->propertyIds.end(),
                                                      propertyId) != r->propertyIds.end();
        });
    }

    void Offer(const Delivery& delivery) {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back(delivery);
            wake_.notify_one();
        }
    }

    void Close() {
        Remove([](const Registration&) { return true; });
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
            wake_.notify_one();
        }
        if (worker_.joinable()) {
            if (worker_.get_id() == std::this_thread::get_id()) {
                worker_.detach();  // the last owner let go inside a handler
            } else {
                worker_.join();
            }
        }
    }

    ~AutomationCore() {
        if (worker_.joinable()) {
            worker_.detach();
        }
    }

private:
    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
            if (closed_) {
                return;
            }
            Delivery delivery = std::move(queue_.front());
            queue_.pop_front();
            std::vector<std::shared_ptr<Registration>> matching;
            for (const auto& registration : registrations_) {
                const bool kind =
                    delivery.propertyId == 0
                        ? registration->eventId == delivery.eventId
                        : registration->eventId == 0 &&
                              std::find(registration->propertyIds.begin(),
                                        registration->propertyIds.end(),
                                        delivery.propertyId) != registration->propertyIds.end();
                if (kind && Covers(registration->element, registration->scope, delivery.chain)) {
                    matching.push_back(registration);
                }
            }
            lock.unlock();
            for (const auto& registration : matching) {
                DeliveryScope scope(*registration->guard);
                if (!scope) {
                    continue;
                }
                if (registration->property) {
                    registration->property->HandlePropertyChangedEvent(
                        delivery.sender, delivery.propertyId, delivery.value);
                } else if (registration->automation) {
                    registration->automation->HandleAutomationEvent(delivery.sender,
                                                                    delivery.eventId);
                }
            }
            matching.clear();
            delivery = {};
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Delivery> queue_;
    std::vector<std::shared_ptr<Registration>> registrations_;
    bool closed_ = false;
    std::thread worker_;
};

struct TaskSource {
    GSource source;
    Engine* engine;
};

// The thread that owns libatspi, its objects and its events.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    explicit Engine(const AtspiOptions& options) : options_(options) {}
    ~Engine() { Stop(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Connects; throws AutomationError with the reason.
    void Start() {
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
    void Stop() {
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

    // Runs work on the libatspi thread and waits for it, within a bound.
    // Runs work on the libatspi thread and waits for it, within a bound. Failures come
    // back as values and are thrown here: no exception object crosses threads.
    template <class Work>
    auto Run(Work work) -> decltype(work()) {
        using Result = decltype(work());
        using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
        struct Outcome {
            std::optional<Value> value;
            std::int32_t code = kErrorFail;
            std::string what;
        };
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        const bool posted = Post([this, promise, work = std::move(work)]() mutable {
            Outcome outcome;
            try {
                if (!Connected()) {
                    throw AutomationError(kErrorFail, "the accessibility bus is gone");
                }
                if constexpr (std::is_void_v<Result>) {
                    work();
                    outcome.value.emplace();
                } else {
                    outcome.value.emplace(work());
                }
            } catch (const AutomationError& error) {
                outcome.code = error.Code();
                outcome.what = error.what();
            } catch (const std::exception& error) {
                outcome.what = error.what();
            }
            promise->set_value(std::move(outcome));
        });
        if (!posted) {
            throw AutomationError(kErrorFail, "the accessibility connection is closed");
        }
        // Work queues behind at most one hung call before its own calls and search.
        const auto bound = options_.searchTimeout + 3 * options_.callTimeout;
        if (future.wait_for(bound) != std::future_status::ready) {
            throw AutomationError(kErrorFail, "the accessibility thread did not answer in time");
        }
        Outcome outcome = future.get();
        if (!outcome.value) {
            throw AutomationError(outcome.code, outcome.what);
        }
        if constexpr (!std::is_void_v<Result>) {
            return std::move(*outcome.value);
        }
    }

    bool Post(std::function<void()> task) {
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

    bool Healthy() {
        try {
            // Reading what is pending lets the connection notice a bus that has ended.
            Run([this] { dbus_connection_read_write(bus_, 0); });
            return Run([this] { return Connected(); });
        } catch (const AutomationError&) {
            return false;
        }
    }

    void Subscribe(const std::shared_ptr<AutomationCore>& core) {
        std::lock_guard lock(coresMutex_);
        std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
        cores_.push_back(core);
    }

    const AtspiOptions& Options() const { return options_; }

    // --- Below: the libatspi thread only. ---

    bool Connected() const { return bus_ && dbus_connection_get_is_connected(bus_); }

    // The object behind an element (the desktop for 0).
    AtspiAccessible* Object(std::uint64_t id) {
        if (id == 0) {
            return desktop_.get();
        }
        const auto found = objects_.find(id);
        if (found == objects_.end()) {
            throw AutomationError(kErrorElementNotAvailable, "element not available");
        }
        return found->second.get();
    }

    ElementRef MakeElement(AtspiAccessible* accessible, Level level) {
        const std::uint64_t id = ++lastId_;
        objects_.emplace(id, Ref(static_cast<AtspiAccessible*>(g_object_ref(accessible))));
        return std::make_shared<AtspiElement>(shared_from_this(), id, IdentityOf(accessible),
                                              level);
    }

    ElementRef RootElement() {
        return std::make_shared<AtspiElement>(shared_from_this(), 0, kDesktopIdentity, Level::Root);
    }

    // Elements go in bursts (a search's results at once): their objects are let go in one
    // task, so a burst wakes the libatspi thread once.
    void Release(std::uint64_t id) {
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

    std::optional<std::string> NameOf(AtspiAccessible* accessible) {
        CallError error;
        gchar* name = atspi_accessible_get_name(accessible, error.Out());
        if (error || !name) {
            g_free(name);
            return std::nullopt;
        }
        std::string text = name;
        g_free(name);
        return text;
    }

    std::optional<std::string> DescriptionOf(AtspiAccessible* accessible) {
        CallError error;
        gchar* text = atspi_accessible_get_description(accessible, error.Out());
        if (error || !text) {
            g_free(text);
            return std::nullopt;
        }
        std::string description = text;
        g_free(text);
        return description;
    }

    std::optional<std::int32_t> ControlTypeOf(AtspiAccessible* accessible, Level level) {
        if (level == Level::Root) {
            return kPaneControlType;
        }
        if (level == Level::Window) {
            return kWindowControlType;  // whatever role a toolkit gives its top level
        }
        CallError error;
        const AtspiRole role = atspi_accessible_get_role(accessible, error.Out());
        if (error) {
            return std::nullopt;
        }
        return ControlTypeOfRole(role);
    }

    std::optional<std::string> ClassNameOf(AtspiAccessible* accessible, Level level) {
        if (level == Level::Root) {
            return std::string("#32769");
        }
        if (level == Level::Window) {
            const WindowHandle window = WindowOf(accessible, level);
            auto name = x11_ && window ? x11_->ClassName(window) : std::nullopt;
            return name ? name : std::string();
        }
        CallError error;
        GHashTable* attributes = atspi_accessible_get_attributes(accessible, error.Out());
        if (error || !attributes) {
            if (attributes) {
                g_hash_table_unref(attributes);
            }
            return std::nullopt;
        }
        const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, "class"));
        std::string name = value ? value : "";
        g_hash_table_unref(attributes);
        return name;
    }

    WindowHandle WindowOf(AtspiAccessible* accessible, Level level) {
        if (level != Level::Window || !x11_) {
            return 0;
        }
        CallError error;
        const guint pid = atspi_accessible_get_process_id(accessible, error.Out());
        const auto title = NameOf(accessible);
        if (error || !title) {
            return 0;
        }
        return x11_->WindowOf(static_cast<std::int64_t>(pid), *title);
    }

    std::optional<PropertyValue> Property(AtspiAccessible* accessible, Level level, int id) {
        switch (id) {
            case kNamePropertyId:
                if (level == Level::Root) {
                    return PropertyValue(std::string("Desktop"));
                }
                if (auto name = NameOf(accessible)) {
                    return PropertyValue(*name);
                }
                return std::nullopt;
            case kControlTypePropertyId:
                if (auto type = ControlTypeOf(accessible, level)) {
                    return PropertyValue(*type);
                }
                return std::nullopt;
            case kClassNamePropertyId:
                if (auto name = ClassNameOf(accessible, level)) {
                    return PropertyValue(*name);
                }
                return std::nullopt;
            case kNativeWindowHandlePropertyId:
                return PropertyValue(static_cast<std::int64_t>(WindowOf(accessible, level)));
            case kLegacyIAccessibleDescriptionPropertyId:
                if (auto text = DescriptionOf(accessible)) {
                    return PropertyValue(*text);
                }
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }

    bool Matches(AtspiAccessible* accessible, Level level, const Condition& condition) {
        if (condition.matchAll) {
            return true;
        }
        const auto value = Property(accessible, level, condition.propertyId);
        if (!value) {
            return false;
        }
        if (const auto wanted = AsNumber(condition.value)) {
            return AsNumber(*value) == wanted;
        }
        return *value == condition.value;
    }

    std::vector<Ref> Children(AtspiAccessible* accessible) {
        CallError error;
        const gint count = atspi_accessible_get_child_count(accessible, error.Out());
        if (error) {
            Fail(error);
        }
        std::vector<Ref> children;
        for (gint i = 0; i < count; ++i) {
            Ref child(atspi_accessible_get_child_at_index(accessible, i, error.Out()));
            if (error) {
                Fail(error);
            }
            if (child) {
                children.push_back(std::move(child));
            }
        }
        return children;
    }

    // Every application's top-level windows, in the registry's order. An application
    // that fails to answer is left out of this listing.
    std::vector<Ref> TopLevelWindows() {
        std::vector<Ref> windows;
        std::vector<Ref> applications;
        try {
            applications = Children(desktop_.get());
        } catch (const AutomationError& error) {
            DebugOutput(std::string("accessibility: the desktop's applications: ") + error.what() +
                        "\n");
            return windows;
        }
        for (auto& application : applications) {
            try {
                const bool chromium = IsChromium(application.get());
                for (auto& window : Children(application.get())) {
                    if (chromium) {
                        Wake(window.get());
                    }
                    windows.push_back(std::move(window));
                }
            } catch (const AutomationError& error) {
                DebugOutput(std::string("accessibility: an application is left out: ") +
                            error.what() + "\n");
            }
        }
        return windows;
    }

    // Chromium and Electron export their content only once a client reads a frame's
    // attributes: done for each of their windows as it appears.
    bool IsChromium(AtspiAccessible* application) {
        const std::string bus = IdentityOf(application).bus;
        auto known = chromium_.find(bus);
        if (known == chromium_.end()) {
            CallError error;
            gchar* toolkit = atspi_accessible_get_toolkit_name(application, error.Out());
            const bool chromium = !error && toolkit && std::string_view(toolkit) == "Chromium";
            g_free(toolkit);
            if (error) {
                Fail(error);
            }
            known = chromium_.emplace(bus, chromium).first;
        }
        return known->second;
    }

    void Wake(AtspiAccessible* window) {
        if (woken_.insert(IdentityOf(window)).second) {
            CallError error;
            if (GHashTable* attributes = atspi_accessible_get_attributes(window, error.Out())) {
                g_hash_table_unref(attributes);
            }
        }
    }

    // Throws "element not available" for an element its application no longer has:
    // Chromium says so with an error, Qt with an empty or defunct state set. A state set
    // that cannot be read decides nothing (the search's own calls tell).
    void CheckAlive(AtspiAccessible* accessible) {
        CallError error;
        atspi_accessible_get_role(accessible, error.Out());
        if (error) {
            Fail(error);
        }
        AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
        if (!states) {
            return;
        }
        GArray* list = atspi_state_set_get_states(states);
        const bool alive =
            list && list->len > 0 && !atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
        if (list) {
            g_array_free(list, TRUE);
        }
        g_object_unref(states);
        if (!alive) {
            throw AutomationError(kErrorElementNotAvailable, "element not available");
        }
    }

    Actions ActionsOf(AtspiAccessible* accessible) {
        Actions actions;
        CallError error;
        AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
        if (states) {
            if (atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT)) {
                g_object_unref(states);
                throw AutomationError(kErrorElementNotAvailable, "element not available");
            }
            actions.checkable = atspi_state_set_contains(states, ATSPI_STATE_CHECKABLE);
            actions.expandable = atspi_state_set_contains(states, ATSPI_STATE_EXPANDABLE);
            g_object_unref(states);
        }
        const AtspiRole role = atspi_accessible_get_role(accessible, error.Out());
        if (error) {
            Fail(error);
        }
        actions.checkable = actions.checkable || role == ATSPI_ROLE_TOGGLE_BUTTON ||
                            role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_CHECK_MENU_ITEM;
        AtspiAction* action = atspi_accessible_get_action_iface(accessible);
        if (!action) {
            return actions;
        }
        actions.count = atspi_action_get_n_actions(action, error.Out());
        if (error) {
            g_object_unref(action);
            Fail(error);
        }
        for (int i = 0; i < actions.count; ++i) {
            gchar* raw = atspi_action_get_action_name(action, i, error.Out());
            std::string name = raw ? raw : "";
            g_free(raw);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            auto set = [&](int& slot) {
                if (slot < 0) {
                    slot = i;
                }
            };
            if (name == "press" || name == "click" || name == "activate" || name == "jump") {
                set(actions.press);
            } else if (name == "toggle" || name == "check" || name == "uncheck") {
                set(actions.toggle);
            } else if (name == "expand" || name == "open") {
                set(actions.expand);
            } else if (name == "collapse" || name == "close") {
                set(actions.collapse);
            }
        }
        g_object_unref(action);
        return actions;
    }

    bool Expanded(AtspiAccessible* accessible) {
        AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
        const bool expanded = states && atspi_state_set_contains(states, ATSPI_STATE_EXPANDED);
        if (states) {
            g_object_unref(states);
        }
        return expanded;
    }

    void DoAction(AtspiAccessible* accessible, int index) {
        AtspiAction* action = atspi_accessible_get_action_iface(accessible);
        if (!action) {
            throw AutomationError(kErrorElementNotAvailable, "element not available");
        }
        CallError error;
        atspi_action_do_action(action, index, error.Out());
        g_object_unref(action);
        if (error) {
            Fail(error);
        }
    }

    X11Windows* X() { return x11_.get(); }

private:
    friend class Search;

    void Main(std::promise<std::string>& started) {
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
            [](AtspiEvent* event, void* engine) { static_cast<Engine*>(engine)->Queue(event); },
            this, nullptr);
        for (const char* type : {"object:property-change:accessible-name",
                                 "object:property-change:accessible-description",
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

        for (const char* type : {"object:property-change:accessible-name",
                                 "object:property-change:accessible-description",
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

    bool Ready() {
        std::lock_guard lock(mutex_);
        return !busy_ && !tasks_.empty();
    }

    void RunTasks() {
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

    void ReleasePending() {
        std::vector<std::uint64_t> ids;
        {
            std::lock_guard lock(releaseMutex_);
            ids.swap(released_);
        }
        for (const auto id : ids) {
            objects_.erase(id);
        }
    }

    // Events may arrive inside a call of ours: they are kept and handled as a task.
    void Queue(AtspiEvent* event) {
        events_.push_back(event);
        if (events_.size() == 1) {
            Post([this] { HandleEvents(); });
        }
    }

    void HandleEvents() {
        while (!events_.empty()) {
            AtspiEvent* event = events_.front();
            events_.pop_front();
            try {
                Handle(event);
            } catch (const AutomationError& error) {
                DebugOutput(std::string("accessibility: an event is dropped: ") + error.what() +
                            "\n");
            }
            g_boxed_free(ATSPI_TYPE_EVENT, event);
        }
    }

    std::vector<std::shared_ptr<AutomationCore>> Cores(int propertyId) {
        std::vector<std::shared_ptr<AutomationCore>> cores;
        std::lock_guard lock(coresMutex_);
        for (const auto& weak : cores_) {
            if (auto core = weak.lock(); core && core->Wants(propertyId)) {
                cores.push_back(std::move(core));
            }
        }
        return cores;
    }

    // The identities from accessible up to the root, the application level left out.
    std::vector<Identity> Chain(AtspiAccessible* accessible) {
        std::vector<Identity> chain{IdentityOf(accessible)};
        Ref current(static_cast<AtspiAccessible*>(g_object_ref(accessible)));
        for (int depth = 0; depth < kMaxDepth; ++depth) {
            CallError error;
            Ref parent(atspi_accessible_get_parent(current.get(), error.Out()));
            if (error || !parent) {
                break;
            }
            const Identity identity = IdentityOf(parent.get());
            if (IsApplication(identity) || IsDesktop(identity)) {
                break;
            }
            chain.push_back(identity);
            current = std::move(parent);
        }
        chain.push_back(kDesktopIdentity);
        return chain;
    }

    void Handle(AtspiEvent* event) {
        const std::string_view type = event->type ? event->type : "";
        if (!event->source) {
            return;
        }
        int propertyId = 0;
        if (type == "object:property-change:accessible-name") {
            propertyId = kNamePropertyId;
        } else if (type == "object:property-change:accessible-description") {
            propertyId = kLegacyIAccessibleDescriptionPropertyId;
        }
        if (propertyId != 0) {
            const auto cores = Cores(propertyId);
            if (cores.empty()) {
                return;
            }
            Delivery delivery;
            delivery.chain = Chain(event->source);
            delivery.propertyId = propertyId;
            const Level level = delivery.chain.size() == 2 ? Level::Window : Level::Inner;
            if (auto value = Property(event->source, level, propertyId)) {
                delivery.value = *value;
            }
            delivery.sender = MakeElement(event->source, level);
            for (const auto& core : cores) {
                core->Offer(delivery);
            }
            return;
        }
        const Identity source = IdentityOf(event->source);
        AtspiAccessible* child = nullptr;
        if (G_VALUE_HOLDS(&event->any_data, ATSPI_TYPE_ACCESSIBLE)) {
            child = static_cast<AtspiAccessible*>(g_value_get_object(&event->any_data));
        }
        if (type == "window:create") {
            Opened(event->source);
        } else if (type == "window:destroy") {
            Closed(event->source);
        } else if (type.starts_with("window:")) {
            // Activation and the like: the application's windows may have changed.
            CallError error;
            if (Ref application{atspi_accessible_get_application(event->source, error.Out())}) {
                Reconcile(application.get());
            }
        } else if (type.starts_with("object:children-changed:add") && child) {
            if (IsDesktop(source)) {
                // A new application: its windows so far.
                Reconcile(child);
            } else if (IsApplication(source)) {
                Opened(child);
            }
        } else if (type.starts_with("object:children-changed:remove")) {
            if (IsDesktop(source)) {
                CloseAllBut(child ? IdentityOf(child).bus : "", {});
            } else if (IsApplication(source) && child) {
                Closed(child);
            }
        }
    }

    // Announces the windows of application opened or closed since it was last seen.
    void Reconcile(AtspiAccessible* application) {
        const std::string bus = IdentityOf(application).bus;
        std::vector<Ref> windows;
        try {
            windows = Children(application);
        } catch (const AutomationError& error) {
            if (error.Code() == kErrorFail) {
                silent_[bus] = Clock::now();
            }
            return;
        }
        silent_.erase(bus);
        std::set<Identity> present;
        for (auto& window : windows) {
            present.insert(IdentityOf(window.get()));
            Opened(window.get());
        }
        CloseAllBut(bus, present);
    }

    void ReconcileAll() {
        if (Cores(0).empty()) {
            return;
        }
        std::vector<Ref> applications;
        try {
            applications = Children(desktop_.get());
        } catch (const AutomationError&) {
            return;
        }
        std::set<std::string> running;
        for (auto& application : applications) {
            const std::string bus = IdentityOf(application.get()).bus;
            running.insert(bus);
            // An application that did not answer is asked again only after a while.
            const auto silent = silent_.find(bus);
            if (silent != silent_.end() &&
                Clock::now() - silent->second < std::chrono::seconds(30)) {
                continue;
            }
            Reconcile(application.get());
        }
        std::set<std::string> gone;
        for (const auto& [identity, window] : known_) {
            if (!running.contains(identity.bus)) {
                gone.insert(identity.bus);
            }
        }
        for (const auto& bus : gone) {
            CloseAllBut(bus, {});
        }
    }

    // Announces the closing of the known windows of bus that are not in present.
    void CloseAllBut(const std::string& bus, const std::set<Identity>& present) {
        std::vector<Identity> gone;
        for (const auto& [identity, window] : known_) {
            if (identity.bus == bus && !present.contains(identity)) {
                gone.push_back(identity);
            }
        }
        for (const auto& identity : gone) {
            ClosedIdentity(identity);
        }
    }

    void Opened(AtspiAccessible* window) {
        if (!known_
                 .emplace(IdentityOf(window),
                          Ref(static_cast<AtspiAccessible*>(g_object_ref(window))))
                 .second) {
            return;
        }
        CallError error;
        if (Ref application{atspi_accessible_get_application(window, error.Out())}) {
            if (IsChromium(application.get())) {
                Wake(window);
            }
        }
        Announce(window, kWindowOpenedEventId);
    }

    void Closed(AtspiAccessible* window) { ClosedIdentity(IdentityOf(window)); }

    void ClosedIdentity(const Identity& identity) {
        const auto known = known_.find(identity);
        if (known == known_.end()) {
            return;
        }
        Ref window = std::move(known->second);
        known_.erase(known);
        woken_.erase(identity);
        Announce(window.get(), kWindowClosedEventId);
    }

    void Announce(AtspiAccessible* window, int eventId) {
        const auto cores = Cores(0);
        if (cores.empty()) {
            return;
        }
        Delivery delivery;
        delivery.chain = {IdentityOf(window), kDesktopIdentity};
        delivery.eventId = eventId;
        delivery.sender = MakeElement(window, Level::Window);
        for (const auto& core : cores) {
            core->Offer(delivery);
        }
    }

    const AtspiOptions options_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool stopped_ = false;
    bool busy_ = false;

    std::mutex releaseMutex_;
    std::vector<std::uint64_t> released_;  // elements let go, not yet released here

    std::mutex coresMutex_;
    std::vector<std::weak_ptr<AutomationCore>> cores_;

    // The libatspi thread's own.
    DBusConnection* bus_ = nullptr;
    Ref desktop_;
    std::unique_ptr<X11Windows> x11_;
    AtspiEventListener* listener_ = nullptr;
    std::deque<AtspiEvent*> events_;
    std::map<std::uint64_t, Ref> objects_;
    std::uint64_t lastId_ = 0;
    std::map<Identity, Ref> known_;                    // top-level windows announced
    std::map<std::string, Clock::time_point> silent_;  // applications that timed out, when
    std::set<Identity> woken_;
    std::map<std::string, bool> chromium_;  // by bus name: whether to wake it
};

// One search, on the libatspi thread: bounded in time and in elements visited.
class Search {
public:
    Search(Engine& engine, const Condition& condition, bool first,
           std::function<bool(const std::string&)> nameTest = {})
        : engine_(engine),
          condition_(condition),
          first_(first),
          nameTest_(std::move(nameTest)),
          deadline_(Clock::now() + engine.Options().searchTimeout) {}

    bool Done() const { return first_ && !found_.empty(); }

    void Consider(AtspiAccessible* accessible, Level level) {
        Visit();
        if (engine_.Matches(accessible, level, condition_) && NamePasses(accessible, level)) {
            found_.push_back({Ref(static_cast<AtspiAccessible*>(g_object_ref(accessible))), level});
        }
    }

    // Every element below accessible, in document order.
    void Below(AtspiAccessible* accessible) {
        if (AtspiCollection* collection = atspi_accessible_get_collection_iface(accessible)) {
            BelowByCollection(accessible, collection);
            g_object_unref(collection);
            return;
        }
        Walk(accessible, 0);
    }

    std::vector<ElementRef> Elements() {
        std::vector<ElementRef> elements;
        for (auto& [accessible, level] : found_) {
            elements.push_back(engine_.MakeElement(accessible.get(), level));
        }
        return elements;
    }

private:
    bool NamePasses(AtspiAccessible* accessible, Level level) {
        if (!nameTest_) {
            return true;
        }
        const auto name = engine_.Property(accessible, level, kNamePropertyId);
        const auto* text = name ? std::get_if<std::string>(&*name) : nullptr;
        return text && nameTest_(*text);
    }

    void Visit() {
        if (++visited_ > engine_.Options().maxSearchNodes) {
            throw AutomationError(kErrorFail, "the search covers too many elements");
        }
        if (Clock::now() > deadline_) {
            throw AutomationError(kErrorFail, "the search took too long");
        }
    }

    void Walk(AtspiAccessible* accessible, int depth) {
        if (depth > kMaxDepth) {
            return;
        }
        for (auto& child : engine_.Children(accessible)) {
            if (Done()) {
                return;
            }
            Consider(child.get(), Level::Inner);
            Walk(child.get(), depth + 1);
        }
    }

    // The application filters by role where the condition names roles; the rest of the
    // condition is read here.
    void BelowByCollection(AtspiAccessible* accessible, AtspiCollection* collection) {
        std::vector<AtspiRole> roles;
        if (!condition_.matchAll && condition_.propertyId == kControlTypePropertyId) {
            if (const auto type = AsNumber(condition_.value)) {
                roles = RolesOf(*type);
            }
        }
        GArray* roleArray = nullptr;
        if (!roles.empty()) {
            roleArray = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
            g_array_append_vals(roleArray, roles.data(), static_cast<guint>(roles.size()));
        }
        AtspiMatchRule* rule = atspi_match_rule_new(
            nullptr, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, roleArray,
            roleArray ? ATSPI_Collection_MATCH_ANY : ATSPI_Collection_MATCH_ALL, nullptr,
            ATSPI_Collection_MATCH_ALL, FALSE);
        if (roleArray) {
            g_array_unref(roleArray);
        }
        CallError error;
        const gint limit = static_cast<gint>(
            std::min<std::size_t>(engine_.Options().maxSearchNodes + 1, G_MAXINT));
        GArray* matches = atspi_collection_get_matches(
            collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, limit, TRUE, error.Out());
        g_object_unref(rule);
        if (error) {
            Fail(error);
        }
        const Identity self = IdentityOf(accessible);
        std::vector<Ref> elements;
        for (guint i = 0; matches && i < matches->len; ++i) {
            elements.emplace_back(g_array_index(matches, AtspiAccessible*, i));
        }
        if (matches) {
            g_array_free(matches, TRUE);
        }
        for (auto& element : elements) {
            if (Done()) {
                return;
            }
            if (element && IdentityOf(element.get()) != self) {
                Consider(element.get(), Level::Inner);
            }
        }
    }

    struct Found {
        Ref accessible;
        Level level;
    };

    Engine& engine_;
    Condition condition_;
    bool first_;
    std::function<bool(const std::string&)> nameTest_;
    Clock::time_point deadline_;
    std::size_t visited_ = 0;
    std::vector<Found> found_;
};

AtspiElement::~AtspiElement() {
    engine_->Release(id_);
}

std::optional<std::string> AtspiElement::CurrentName() {
    if (level_ == Level::Root) {
        return std::string("Desktop");
    }
    try {
        return engine_->Run(
            [engine = engine_.get(), id = id_] { return engine->NameOf(engine->Object(id)); });
    } catch (const AutomationError&) {
        return std::nullopt;
    }
}

std::optional<std::string> AtspiElement::CurrentClassName() {
    try {
        return engine_->Run([engine = engine_.get(), id = id_, level = level_] {
            return engine->ClassNameOf(engine->Object(id), level);
        });
    } catch (const AutomationError&) {
        return std::nullopt;
    }
}

std::optional<std::int32_t> AtspiElement::CurrentControlType() {
    try {
        return engine_->Run([engine = engine_.get(), id = id_, level = level_] {
            return engine->ControlTypeOf(engine->Object(id), level);
        });
    } catch (const AutomationError&) {
        return std::nullopt;
    }
}

std::optional<WindowHandle> AtspiElement::CurrentNativeWindowHandle() {
    try {
        return engine_->Run([engine = engine_.get(), id = id_, level = level_] {
            return engine->WindowOf(engine->Object(id), level);
        });
    } catch (const AutomationError&) {
        return std::nullopt;
    }
}

std::vector<ElementRef> AtspiElement::Find(int scope, const Condition& condition, bool first,
                                           std::function<bool(const std::string&)> nameTest) {
    return engine_->Run([engine = engine_.get(), id = id_, level = level_, scope, condition, first,
                         nameTest = std::move(nameTest)] {
        Search search(*engine, condition, first, nameTest);
        AtspiAccessible* self = engine->Object(id);
        if (level != Level::Root) {
            engine->CheckAlive(self);
        }
        if ((scope & TreeScopeElement) != 0) {
            search.Consider(self, level);
        }
        if ((scope & (TreeScopeChildren | TreeScopeDescendants)) == 0 || search.Done()) {
            return search.Elements();
        }
        const bool deep = (scope & TreeScopeDescendants) != 0;
        if (level == Level::Root) {
            for (auto& window : engine->TopLevelWindows()) {
                if (search.Done()) {
                    break;
                }
                search.Consider(window.get(), Level::Window);
                if (deep && !search.Done()) {
                    try {
                        search.Below(window.get());
                    } catch (const AutomationError& error) {
                        if (error.Code() != kErrorElementNotAvailable) {
                            throw;
                        }
                        // A window that closes while the desktop is searched is skipped.
                    }
                }
            }
        } else if (deep) {
            search.Below(self);
        } else {
            for (auto& child : engine->Children(self)) {
                if (search.Done()) {
                    break;
                }
                search.Consider(child.get(), Level::Inner);
            }
        }
        return search.Elements();
    });
}

std::vector<ElementRef> AtspiElement::FindAll(int scope, const Condition& condition) {
    return Find(scope, condition, false);
}

ElementRef AtspiElement::FindFirst(int scope, const Condition& condition) {
    auto found = Find(scope, condition, true);
    return found.empty() ? nullptr : found.front();
}

// One task on the libatspi thread: the names are read where the search runs instead of a
// round trip to it for each element.
ElementRef AtspiElement::FindFirstNamed(int scope, const Condition& condition,
                                        const std::function<bool(const std::string&)>& test) {
    auto found = Find(scope, condition, true, test);
    return found.empty() ? nullptr : found.front();
}

class AtspiPattern : public InvokePattern,
                     public TogglePattern,
                     public LegacyIAccessiblePattern,
                     public ExpandCollapsePattern {
public:
    AtspiPattern(std::shared_ptr<AtspiElement> element, Actions actions)
        : element_(std::move(element)), actions_(actions) {}

    void Invoke() override { Do(actions_.press); }
    void Toggle() override { Do(actions_.toggle >= 0 ? actions_.toggle : actions_.press); }
    void DoDefaultAction() override { Do(0); }

    ExpandCollapseState CurrentState() override {
        return Expanded() ? ExpandCollapseState::Expanded : ExpandCollapseState::Collapsed;
    }
    void Expand() override {
        if (!Expanded()) {
            Do(actions_.expand >= 0 ? actions_.expand : actions_.press);
        }
    }
    void Collapse() override {
        if (Expanded()) {
            Do(actions_.collapse >= 0 ? actions_.collapse : actions_.press);
        }
    }

private:
    bool Expanded() {
        return element_->GetEngine()->Run(
            [engine = element_->GetEngine().get(), id = element_->Handle()] {
                return engine->Expanded(engine->Object(id));
            });
    }

    void Do(int index) {
        element_->GetEngine()->Run([engine = element_->GetEngine().get(), id = element_->Handle(),
                                    index] { engine->DoAction(engine->Object(id), index); });
    }

    std::shared_ptr<AtspiElement> element_;
    Actions actions_;
};

std::shared_ptr<AtspiPattern> PatternOf(AtspiElement& element, bool (*offers)(const Actions&)) {
    if (element.GetLevel() == Level::Root) {
        return nullptr;
    }
    const Actions actions =
        element.GetEngine()->Run([engine = element.GetEngine().get(), id = element.Handle()] {
            return engine->ActionsOf(engine->Object(id));
        });
    if (!offers(actions)) {
        return nullptr;
    }
    // The pattern keeps its own reference to the element's object.
    auto self = element.GetEngine()->Run(
        [engine = element.GetEngine().get(), id = element.Handle(), level = element.GetLevel()] {
            return engine->MakeElement(engine->Object(id), level);
        });
    return std::make_shared<AtspiPattern>(std::static_pointer_cast<AtspiElement>(self), actions);
}

std::shared_ptr<InvokePattern> AtspiElement::GetInvokePattern() {
    return PatternOf(*this, [](const Actions& a) { return a.press >= 0; });
}

std::shared_ptr<TogglePattern> AtspiElement::GetTogglePattern() {
    return PatternOf(
        *this, [](const Actions& a) { return a.toggle >= 0 || (a.checkable && a.press >= 0); });
}

std::shared_ptr<ExpandCollapsePattern> AtspiElement::GetExpandCollapsePattern() {
    return PatternOf(
        *this, [](const Actions& a) { return a.expandable && (a.expand >= 0 || a.press >= 0); });
}

std::shared_ptr<LegacyIAccessiblePattern> AtspiElement::GetLegacyIAccessiblePattern() {
    return PatternOf(*this, [](const Actions& a) { return a.count > 0; });
}

std::shared_ptr<AtspiElement> Own(const ElementRef& element, const Engine& engine) {
    auto own = std::dynamic_pointer_cast<AtspiElement>(element);
    if (!own || own->GetEngine().get() != &engine) {
        throw AutomationError(kErrorPointer, "not an element of this accessibility connection");
    }
    return own;
}

class AtspiAutomation final : public Automation {
public:
    explicit AtspiAutomation(std::shared_ptr<Engine> engine)
        : engine_(std::move(engine)), core_(std::make_shared<AutomationCore>()) {
        core_->Start();
        engine_->Subscribe(core_);
    }
    ~AtspiAutomation() override { core_->Close(); }

    ElementRef GetRootElement() override {
        return engine_->Run([engine = engine_.get()] { return engine->RootElement(); });
    }
    Condition CreateTrueCondition() override { return Condition{}; }
    Condition CreatePropertyCondition(int propertyId, PropertyValue value) override {
        return Condition{false, propertyId, std::move(value)};
    }
    bool CompareElements(const ElementRef& a, const ElementRef& b) override {
        auto* left = dynamic_cast<AtspiElement*>(a.get());
        auto* right = dynamic_cast<AtspiElement*>(b.get());
        if (!left || !right) {
            return a == b;
        }
        return left->Id() == right->Id();
    }
    ElementRef GetControlViewParent(const ElementRef& element) override {
        const auto own = Own(element, *engine_);
        if (own->GetLevel() == Level::Root) {
            return nullptr;
        }
        if (own->GetLevel() == Level::Window) {
            return GetRootElement();
        }
        return engine_->Run([engine = engine_.get(), id = own->Handle()]() -> ElementRef {
            CallError error;
            Ref parent(atspi_accessible_get_parent(engine->Object(id), error.Out()));
            if (error) {
                Fail(error);
            }
            if (!parent) {
                return nullptr;
            }
            Ref grandparent(atspi_accessible_get_parent(parent.get(), error.Out()));
            const bool window = !grandparent || IsApplication(IdentityOf(grandparent.get()));
            return engine->MakeElement(parent.get(), window ? Level::Window : Level::Inner);
        });
    }

    void AddPropertyChangedEventHandler(const ElementRef& element, int scope,
                                        const std::shared_ptr<PropertyChangedEventHandler>& handler,
                                        const std::vector<int>& propertyIds) override {
        if (!handler) {
            throw AutomationError(kErrorPointer, "no handler");
        }
        auto registration = std::make_shared<Registration>();
        registration->element = Own(element, *engine_)->Id();
        registration->scope = scope;
        registration->propertyIds = propertyIds;
        registration->property = handler;
        engine_->Run([] {});  // fails when the bus is gone
        core_->Add(std::move(registration));
    }
    void RemovePropertyChangedEventHandler(
        const ElementRef& element,
        const std::shared_ptr<PropertyChangedEventHandler>& handler) override {
        const Identity identity = Own(element, *engine_)->Id();
        core_->Remove([&](const Registration& r) {
            return r.eventId == 0 && r.property == handler && r.element == identity;
        });
    }
    void AddAutomationEventHandler(
        int eventId, const ElementRef& element, int scope,
        const std::shared_ptr<AutomationEventHandler>& handler) override {
        if (!handler) {
            throw AutomationError(kErrorPointer, "no handler");
        }
        if (eventId != kWindowOpenedEventId && eventId != kWindowClosedEventId) {
            throw AutomationError(
                kErrorFail, "event " + std::to_string(eventId) + " is not raised on this desktop");
        }
        auto registration = std::make_shared<Registration>();
        registration->element = Own(element, *engine_)->Id();
        registration->scope = scope;
        registration->eventId = eventId;
        registration->automation = handler;
        engine_->Run([] {});
        core_->Add(std::move(registration));
    }
    void RemoveAutomationEventHandler(
        int eventId, const ElementRef& element,
        const std::shared_ptr<AutomationEventHandler>& handler) override {
        const Identity identity = Own(element, *engine_)->Id();
        core_->Remove([&](const Registration& r) {
            return r.eventId == eventId && r.automation == handler && r.element == identity;
        });
    }
    void RemoveAllEventHandlers() override {
        core_->Remove([](const Registration&) { return true; });
    }

private:
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<AutomationCore> core_;
};

// Tells toolkits that an assistive client runs (org.a11y.Status.IsEnabled): Chromium
// and Electron read it when they start and join the accessibility bus only if it is set.
void AnnounceClient() {
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, "org.a11y.Bus", "/org/a11y/bus");
        proxy->callMethod("Set")
            .onInterface("org.freedesktop.DBus.Properties")
            .withTimeout(std::chrono::seconds(2))
            .withArguments("org.a11y.Status", "IsEnabled", sdbus::Variant(true));
    } catch (const sdbus::Error& error) {
        DebugOutput("accessibility: org.a11y.Status.IsEnabled not set: " + error.getMessage() +
                    "\n");
    }
}

// The accessibility bus's address from org.a11y.Bus; throws AutomationError.
void ProbeBus() {
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) {
        return;
    }
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, "org.a11y.Bus", "/org/a11y/bus");
        std::string address;
        proxy->callMethod("GetAddress")
            .onInterface("org.a11y.Bus")
            .withTimeout(std::chrono::seconds(2))
            .storeResultsTo(address);
        if (address.empty()) {
            throw AutomationError(kErrorFail, "no accessibility bus: org.a11y.Bus gave no address");
        }
    } catch (const sdbus::Error& error) {
        throw AutomationError(kErrorFail, "no accessibility bus: " + error.getMessage());
    }
}

// libatspi is process-wide and sets itself up once per process (after atspi_exit it
// does not work again): one connection, made once the bus answers.
std::mutex connectionMutex;
std::shared_ptr<Engine> connection;
bool connectedBefore = false;

}  // namespace

AtspiAutomationFactory::AtspiAutomationFactory(AtspiOptions options) : options_(options) {}

std::shared_ptr<Automation> AtspiAutomationFactory::CreateAutomation() {
    std::lock_guard lock(connectionMutex);
    if (connection && !connection->Healthy()) {
        connection->Stop();
        connection.reset();
    }
    if (!connection) {
        if (connectedBefore) {
            throw AutomationError(kErrorFail,
                                  "the accessibility bus has gone: a new connection needs a new "
                                  "process (libatspi connects once per process)");
        }
        ProbeBus();
        AnnounceClient();
        auto engine = std::make_shared<Engine>(options_);
        connectedBefore = true;
        engine->Start();
        connection = std::move(engine);
    }
    return std::make_shared<AtspiAutomation>(connection);
}

}  // namespace mossfeather::platform
