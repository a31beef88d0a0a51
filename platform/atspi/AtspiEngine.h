#pragma once

// The libatspi thread and what it shares with the rest of the backend. Xlib (through
// X11Windows) and GLib define macros that clash: this header comes first.
#include "platform/atspi/AtspiAutomation.h"

#include "platform/Debug.h"
#include "platform/DeliveryGuard.h"
#include "platform/X11Windows.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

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

namespace mossfeather::platform::atspi_detail {

using Clock = std::chrono::steady_clock;

// Control types of roles that have no UIA counterpart here: this base plus the role.
constexpr std::int32_t kOtherControlTypeBase = 60000;
constexpr std::string_view kRegistryBusName = "org.a11y.atspi.Registry";
constexpr std::string_view kRootPath = "/org/a11y/atspi/accessible/root";
constexpr int kMaxDepth = 256;
constexpr guint kReconcileMilliseconds = 1000;
constexpr auto kFirstRest = std::chrono::seconds(5);
constexpr auto kLongestRest = std::chrono::seconds(30);
// Children changes below a window within this time make one announcement.
constexpr guint kChangeGatherMilliseconds = 500;
// Elements whose last delivered name is remembered, at most.
constexpr std::size_t kMaxDeliveredValues = 4096;

// An element's identity on the bus: its application's bus name and its object path.
struct Identity {
    std::string bus;
    std::string path;
    auto operator<=>(const Identity&) const = default;
};

const Identity kDesktopIdentity{"", "desktop"};

inline Identity IdentityOf(AtspiAccessible* accessible) {
    auto* object = ATSPI_OBJECT(accessible);
    return {object->app && object->app->bus_name ? object->app->bus_name : "",
            object->path ? object->path : ""};
}

inline bool IsDesktop(const Identity& identity) {
    return identity.bus == kRegistryBusName;
}

inline bool IsApplication(const Identity& identity) {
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

inline bool IsTimeout(const std::string& message) {
    for (std::string_view word :
         {"Timeout", "timed out", "NoReply", "did not receive a reply", "timeout"}) {
        if (message.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A call its application did not answer within the bound.
class NoAnswer : public AutomationError {
public:
    explicit NoAnswer(const std::string& message)
        : AutomationError(kErrorTimeout, "the application did not answer in time: " + message) {}
};

// A call not made: the application rests after it did not answer.
class Rests : public NoAnswer {
public:
    explicit Rests(const std::string& bus) : NoAnswer("it rests (" + bus + ")") {}
};

// A failed call: an application that did not answer in time, or an element (or its
// application) that has gone.
[[noreturn]] inline void Fail(const CallError& error) {
    const std::string message = error.Message();
    if (IsTimeout(message)) {
        throw NoAnswer(message);
    }
    throw AutomationError(kErrorElementNotAvailable, "element not available: " + message);
}

inline std::optional<std::int64_t> AsNumber(const PropertyValue& value) {
    if (const auto* number = std::get_if<std::int32_t>(&value)) {
        return *number;
    }
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return *number;
    }
    return std::nullopt;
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
    std::optional<bool> CurrentHasKeyboardFocus() override;
    std::optional<bool> CurrentHasKeyboardFocusWithin() override;
    bool SetFocus() override;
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

// What an action does, by its name (any case); None for the rest (a context menu,
// Chromium's "doDefault").
enum class ActionKind { None, Press, Toggle, Expand, Collapse };
ActionKind KindOfAction(const char* name);

std::int32_t ControlTypeOfRole(AtspiRole role);
// The roles a control type comes from; empty for a control type of several roles the
// search cannot name (then every element is read).
std::vector<AtspiRole> RolesOf(std::int64_t controlType);

class AutomationCore;

// The thread that owns libatspi, its objects and its events.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    explicit Engine(const AtspiOptions& options) : options_(options) {}
    ~Engine() { Stop(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Connects; throws AutomationError with the reason.
    void Start();

    // Ends the thread; every element made here fails from now on.
    void Stop();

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
            target_ = nullptr;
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
                // A timeout of any call into an element starts its application's rest.
                if (target_ && dynamic_cast<const NoAnswer*>(&error) &&
                    !dynamic_cast<const Rests*>(&error)) {
                    Unanswered(target_);
                }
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
            throw AutomationError(kErrorTimeout, "the accessibility thread did not answer in time");
        }
        Outcome outcome = future.get();
        if (!outcome.value) {
            throw AutomationError(outcome.code, outcome.what);
        }
        if constexpr (!std::is_void_v<Result>) {
            return std::move(*outcome.value);
        }
    }

    bool Post(std::function<void()> task);

    bool Healthy();

    void Subscribe(const std::shared_ptr<AutomationCore>& core);

    const AtspiOptions& Options() const { return options_; }

    // --- Below: the libatspi thread only. ---

    bool Connected() const { return bus_ && dbus_connection_get_is_connected(bus_); }

    // The object behind an element (the desktop for 0); throws Rests for an element of a
    // resting application. The task's call goes to it: a timeout starts its rest.
    AtspiAccessible* Object(std::uint64_t id);

    ElementRef MakeElement(AtspiAccessible* accessible, Level level);

    ElementRef RootElement() {
        return std::make_shared<AtspiElement>(shared_from_this(), 0, kDesktopIdentity, Level::Root);
    }

    // Elements go in bursts (a search's results at once): their objects are let go in one
    // task, so a burst wakes the libatspi thread once.
    void Release(std::uint64_t id);

    std::optional<std::string> NameOf(AtspiAccessible* accessible);

    std::optional<std::string> DescriptionOf(AtspiAccessible* accessible);

    std::optional<std::int32_t> ControlTypeOf(AtspiAccessible* accessible, Level level);

    std::optional<std::string> ClassNameOf(AtspiAccessible* accessible, Level level);

    WindowHandle WindowOf(AtspiAccessible* accessible, Level level);

    std::optional<PropertyValue> Property(AtspiAccessible* accessible, Level level, int id);

    bool Matches(AtspiAccessible* accessible, Level level, const Condition& condition);

    std::vector<Ref> Children(AtspiAccessible* accessible);

    // An unnamed container without actions (a web page's grouping div, a toolkit's
    // layout widget): the control view shows its children in its place.
    bool SeenThrough(AtspiAccessible* accessible);

    // Every application's top-level windows, in the registry's order. An application
    // that fails to answer, or is resting, is left out of this listing.
    std::vector<Ref> TopLevelWindows();

    // An application that did not answer in time (any call: a search, a read, an action)
    // rests: desktop-wide work (searches from the root, the window watch) leaves it out,
    // and a call into one of its elements fails at once with NoAnswer, so a silent
    // application costs the others nothing. Whether it answers again is asked by a probe
    // that does not wait on this thread: once the rest has run out, or at once when a
    // call wants one of its elements. Each rest that ends in silence doubles the next, up
    // to a limit; an answered probe ends it, and the application's windows are announced
    // as changed: what they hold can be found again.
    bool Resting(const std::string& bus, bool wanted = false);
    void Unanswered(AtspiAccessible* accessible);
    void Answered(AtspiAccessible* application, const std::vector<Ref>& windows);
    // Throws Rests, without asking it, for an element of a resting application; a call
    // that wanted the element has the application probed at once.
    void Guard(AtspiAccessible* accessible, bool wanted);
    // A call's error that is a timeout starts the rest of accessible's application.
    void Note(const CallError& error, AtspiAccessible* accessible);
    Clock::time_point Now() const { return options_.now ? options_.now() : Clock::now(); }

    // Chromium and Electron export their content only once a client reads a frame's
    // attributes: done for each of their windows as it appears.
    bool IsChromium(AtspiAccessible* application);

    void Wake(AtspiAccessible* window);

    // Throws "element not available" for an element its application no longer has:
    // Chromium says so with an error, Qt with an empty or defunct state set. A state set
    // that cannot be read decides nothing (the search's own calls tell).
    void CheckAlive(AtspiAccessible* accessible);

    // The element's states; throws NoAnswer (its application rests) for a read that went
    // unanswered.
    AtspiStateSet* StatesOf(AtspiAccessible* accessible);

    Actions ActionsOf(AtspiAccessible* accessible);

    bool Expanded(AtspiAccessible* accessible);

    void DoAction(AtspiAccessible* accessible, int index);

    X11Windows* X() { return x11_.get(); }

private:
    friend class Search;

    void Main(std::promise<std::string>& started);

    bool Ready();

    void RunTasks();

    void ReleasePending();

    // Events may arrive inside a call of ours: they are kept and handled as a task.
    void Queue(AtspiEvent* event);

    void HandleEvents();

    // The Automation objects with handlers for property changes of propertyId, or
    // (propertyId 0) for automation events of eventId (any kind for 0).
    std::vector<std::shared_ptr<AutomationCore>> Cores(int propertyId, int eventId = 0);

    // The identities from accessible up to the root, the application level left out.
    std::vector<Identity> Chain(AtspiAccessible* accessible);

    void Handle(AtspiEvent* event);

    // Announces the windows of application opened or closed since it was last seen.
    void Reconcile(AtspiAccessible* application);

    void ReconcileAll();

    // Announces the closing of the known windows of bus that are not in present.
    void CloseAllBut(const std::string& bus, const std::set<Identity>& present);

    void Opened(AtspiAccessible* window);

    void Closed(AtspiAccessible* window) { ClosedIdentity(IdentityOf(window)); }

    void ClosedIdentity(const Identity& identity);

    void Announce(AtspiAccessible* window, int eventId);

    // Changes of children below top-level windows, gathered for a moment: each window
    // whose subtree changed is announced once.
    void Changed(AtspiAccessible* source);
    void AnnounceChanged();

    // Tells options_.asked about an application's answer.
    void Asked(AtspiAccessible* accessible, bool answered);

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
    std::map<Identity, Ref> known_;  // top-level windows announced
    struct Rest {
        Clock::time_point until;
        Clock::duration length;
        Ref object;                        // one of its objects: what Asked tells of
        DBusPendingCall* probe = nullptr;  // a question in flight
    };
    // Sends rest's application a question answered without this thread waiting.
    void Probe(const std::string& bus, Rest& rest);
    // The probe's answer, inside whatever call of libatspi's dispatched it.
    void Probed(const std::string& bus, DBusPendingCall* call);
    // A probe was answered: the application's windows are listed again, ending its rest.
    void AnsweredAgain(const std::string& bus);
    void CancelProbes();
    std::map<std::string, Rest> resting_;  // by bus name
    AtspiAccessible* target_ = nullptr;    // the element the running task calls
    std::map<Identity, Ref> changed_;      // sources of children changes not yet announced
    GSource* changeTimer_ = nullptr;
    std::set<Identity> woken_;
    std::map<std::string, bool> chromium_;  // by bus name: whether to wake it
    // The last name or description delivered of each element, by property.
    std::map<std::pair<Identity, int>, PropertyValue> delivered_;
};

}  // namespace mossfeather::platform::atspi_detail
