// What the libatspi thread reads of an element: properties, children, actions, states.
#include "platform/atspi/AtspiEngine.h"

namespace mossfeather::platform::atspi_detail {

// Maps the handful of roles the search names onto shared control types. Every other role gets a
// value of its own, kOtherControlTypeBase plus the role's number, so RolesOf can turn it back into
// exactly that role.
std::int32_t ControlTypeOfRole(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
            return kButtonControlType;
        case ATSPI_ROLE_PAGE_TAB:
            return kTabItemControlType;
        case ATSPI_ROLE_DOCUMENT_WEB:
            return kDocumentControlType;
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
            // For a role r outside the cases above, the result is kOtherControlTypeBase + r.
            return kOtherControlTypeBase + static_cast<std::int32_t>(role);
    }
}

// The roles a control type comes from; empty for a control type of several roles the
// search cannot name (then every element is read).
std::vector<AtspiRole> RolesOf(std::int64_t controlType) {
    // Values at or above the base are read as ControlTypeOfRole's default branch: subtracting the
    // base gives back the single role, so kOtherControlTypeBase + r yields {r}.
    if (controlType >= kOtherControlTypeBase) {
        return {static_cast<AtspiRole>(controlType - kOtherControlTypeBase)};
    }
    // A named control type lists every role ControlTypeOfRole folds into it, so a search by role
    // misses none of them. Any other value below the base gives an empty list.
    switch (controlType) {
        case kButtonControlType:
            return {ATSPI_ROLE_PUSH_BUTTON, ATSPI_ROLE_TOGGLE_BUTTON};
        case kTabItemControlType:
            return {ATSPI_ROLE_PAGE_TAB};
        case kDocumentControlType:
            return {ATSPI_ROLE_DOCUMENT_WEB};
        case kWindowControlType:
            return {ATSPI_ROLE_FRAME, ATSPI_ROLE_WINDOW, ATSPI_ROLE_DIALOG};
        case kPaneControlType:
            return {ATSPI_ROLE_PANEL, ATSPI_ROLE_FILLER, ATSPI_ROLE_SECTION, ATSPI_ROLE_TOOL_BAR};
        default:
            return {};
    }
}

// Matching ignores case, so "Click" and "CLICK" both give Press. A null name becomes the empty
// string and so gives None.
ActionKind KindOfAction(const char* name) {
    std::string lowered = name ? name : "";
    // Each character is cast through unsigned char before std::tolower, because tolower is
    // undefined for negative char values.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered == "press" || lowered == "click" || lowered == "activate" || lowered == "jump") {
        return ActionKind::Press;
    }
    if (lowered == "toggle" || lowered == "check" || lowered == "uncheck") {
        return ActionKind::Toggle;
    }
    if (lowered == "expand" || lowered == "open") {
        return ActionKind::Expand;
    }
    if (lowered == "collapse" || lowered == "close") {
        return ActionKind::Collapse;
    }
    return ActionKind::None;
}

// Returns nullopt only when the call reports an error or gives a null string. An empty name comes
// back as "". Note turns a timeout error into a rest for the element's application.
std::optional<std::string> Engine::NameOf(AtspiAccessible* accessible) {
    CallError error;
    gchar* name = atspi_accessible_get_name(accessible, error.Out());
    if (error || !name) {
        Note(error, accessible);
        // This runs on the failure path too, since a string may have been allocated; g_free of
        // null does nothing.
        g_free(name);
        return std::nullopt;
    }
    std::string text = name;
    g_free(name);
    return text;
}

// Follows the same pattern as NameOf: nullopt on an error or null text, a timeout is passed to
// Note, and empty text stays "".
std::optional<std::string> Engine::DescriptionOf(AtspiAccessible* accessible) {
    CallError error;
    gchar* text = atspi_accessible_get_description(accessible, error.Out());
    if (error || !text) {
        Note(error, accessible);
        g_free(text);
        return std::nullopt;
    }
    std::string description = text;
    g_free(text);
    return description;
}

// Root and Window are answered without calling the element. Only Inner elements read their role,
// and a failed role read gives nullopt.
std::optional<std::int32_t> Engine::ControlTypeOf(AtspiAccessible* accessible, Level level) {
    if (level == Level::Root) {
        return kPaneControlType;
    }
    if (level == Level::Window) {
        return kWindowControlType;  // whatever role a toolkit gives its top level
    }
    CallError error;
    const AtspiRole role = atspi_accessible_get_role(accessible, error.Out());
    if (error) {
        Note(error, accessible);
        return std::nullopt;
    }
    return ControlTypeOfRole(role);
}

// Only the Inner level can give nullopt, when the attribute read fails. The Root and Window levels
// always give a string.
std::optional<std::string> Engine::ClassNameOf(AtspiAccessible* accessible, Level level) {
    if (level == Level::Root) {
        return std::string("#32769");
    }
    if (level == Level::Window) {
        // A window's class comes from x11_, through the handle WindowOf finds. When there is no
        // x11_, no handle, or no class, an empty string is returned rather than nullopt.
        const WindowHandle window = WindowOf(accessible, level);
        auto name = x11_ && window ? x11_->ClassName(window) : std::nullopt;
        return name ? name : std::string();
    }
    CallError error;
    GHashTable* attributes = atspi_accessible_get_attributes(accessible, error.Out());
    if (error || !attributes) {
        Note(error, accessible);
        if (attributes) {
            g_hash_table_unref(attributes);
        }
        return std::nullopt;
    }
    // The toolkit's "class" object attribute. An element without one gives an empty name.
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, "class"));
    std::string name = value ? value : "";
    g_hash_table_unref(attributes);
    return name;
}

// A handle is looked up only for Window-level elements and only when x11_ exists. Every other case
// gives 0.
WindowHandle Engine::WindowOf(AtspiAccessible* accessible, Level level) {
    if (level != Level::Window || !x11_) {
        return 0;
    }
    CallError error;
    // The window is found by the process id together with the title. The error checked below is
    // this call's; NameOf reports its own failure as a missing title.
    const guint pid = atspi_accessible_get_process_id(accessible, error.Out());
    const auto title = NameOf(accessible);
    if (error || !title) {
        return 0;
    }
    return x11_->WindowOf(static_cast<std::int64_t>(pid), *title);
}

// Dispatches a property id to its reader. An unknown id gives nullopt.
std::optional<PropertyValue> Engine::Property(AtspiAccessible* accessible, Level level, int id) {
    switch (id) {
        case kNamePropertyId:
            if (level == Level::Root) {
                // The root has no AT-SPI name to read, so it is given a fixed one.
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
            // This property always has a value: 0 stands for no window found.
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

// A condition with matchAll accepts any element without reading it. Otherwise an element whose
// property cannot be read never matches.
bool Engine::Matches(AtspiAccessible* accessible, Level level, const Condition& condition) {
    if (condition.matchAll) {
        return true;
    }
    const auto value = Property(accessible, level, condition.propertyId);
    if (!value) {
        return false;
    }
    // When the wanted value converts through AsNumber, both sides are compared in that form, so
    // two values of different numeric types can still match. Otherwise the values are compared
    // directly.
    if (const auto wanted = AsNumber(condition.value)) {
        return AsNumber(*value) == wanted;
    }
    return *value == condition.value;
}

// Reads the child count and then each child by index. Errors go to Fail. Null children are
// skipped, so the result can be shorter than the count.
std::vector<Ref> Engine::Children(AtspiAccessible* accessible) {
    CallError error;
    const gint count = atspi_accessible_get_child_count(accessible, error.Out());
    if (error) {
        Fail(error);
    }
    // NoAnswer is the error type TopLevelWindows checks for when deciding to rest an application.
    if (count < 0) {
        // libatspi gives up on a call that times out without saying why.
        throw NoAnswer("no child count");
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

// True for an unnamed container (section, panel, filler, or grouping) that offers none of the
// actions KindOfAction recognises. Such an element can be looked through. A role that cannot be
// read goes to Fail.
bool Engine::SeenThrough(AtspiAccessible* accessible) {
    CallError error;
    const AtspiRole role = atspi_accessible_get_role(accessible, error.Out());
    if (error) {
        Fail(error);
    }
    // Both browsers export a plain div as a section (a role="group" as a panel); Qt
    // exports a layout widget as a filler.
    if (role != ATSPI_ROLE_SECTION && role != ATSPI_ROLE_PANEL && role != ATSPI_ROLE_FILLER &&
        role != ATSPI_ROLE_GROUPING) {
        return false;
    }
    gchar* name = atspi_accessible_get_name(accessible, error.Out());
    // An empty name counts as no name.
    const bool named = name && *name;
    g_free(name);
    if (error) {
        Fail(error);
    }
    // A named container is kept, whatever actions it has.
    if (named) {
        return false;
    }
    // Chromium gives every element "doDefault" and "showContextMenu", Firefox
    // "clickAncestor" inside a clickable one: only the actions a pattern stands on count.
    AtspiAction* action = atspi_accessible_get_action_iface(accessible);
    // A container without the action interface has nothing a pattern could use.
    if (!action) {
        return true;
    }
    const int count = atspi_action_get_n_actions(action, error.Out());
    bool acts = false;
    // The loop stops at the first recognised action or the first error. For example, a Chromium
    // section with only "doDefault" and "showContextMenu" maps both to None, so acts stays false
    // and the element is seen through.
    for (int i = 0; !error && !acts && i < count; ++i) {
        gchar* raw = atspi_action_get_action_name(action, i, error.Out());
        acts = KindOfAction(raw) != ActionKind::None;
        g_free(raw);
    }
    // The interface reference is dropped before Fail, so it is released even if Fail does not
    // return.
    g_object_unref(action);
    if (error) {
        Fail(error);
    }
    return !acts;
}

// Every application's top-level windows, in the registry's order. An application
// that fails to answer is left out of this listing.
std::vector<Ref> Engine::TopLevelWindows() {
    // An empty list is returned when the desktop's applications cannot be read.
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
        const std::string bus = IdentityOf(application.get()).bus;
        // A resting application contributes no windows. Resting may start a probe of it as a side
        // effect.
        if (Resting(bus)) {
            continue;
        }
        try {
            const bool chromium = IsChromium(application.get());
            auto listed = Children(application.get());
            // Chromium windows are woken before being returned, so their content is exported when
            // a caller walks them.
            if (chromium) {
                for (auto& window : listed) {
                    Wake(window.get());
                }
            }
            // A successful read ends any rest the application had, and Answered announces a
            // structure change for each listed window.
            Answered(application.get(), listed);
            std::move(listed.begin(), listed.end(), std::back_inserter(windows));
        } catch (const AutomationError& error) {
            // Only a NoAnswer (a negative child count) starts or extends a rest. Other automation
            // errors just leave the application out of this listing.
            if (dynamic_cast<const NoAnswer*>(&error)) {
                Unanswered(application.get());
            }
            DebugOutput(std::string("accessibility: an application is left out: ") + error.what() +
                        "\n");
        }
    }
    return windows;
}

// A bus listed in resting_ always counts as resting, even while a probe is pending. A probe is
// started when none is pending and either the caller wants the element now or the rest's until
// time has passed.
bool Engine::Resting(const std::string& bus, bool wanted) {
    const auto rest = resting_.find(bus);
    if (rest == resting_.end()) {
        return false;
    }
    if (!rest->second.probe && (wanted || Now() >= rest->second.until)) {
        Probe(bus, rest->second);
    }
    return true;
}

// The desktop and identities without a bus name are never rested.
void Engine::Unanswered(AtspiAccessible* accessible) {
    const Identity identity = IdentityOf(accessible);
    if (identity.bus.empty() || IsDesktop(identity)) {
        return;
    }
    const auto now = Now();
    // The first timeout for a bus creates its rest with kFirstRest as the length; the until time
    // is set a few lines below.
    auto [rest, first] = resting_.try_emplace(identity.bus, Rest{now, kFirstRest});
    if (!first) {
        // A timeout that arrives while the rest is running or a probe is pending does not lengthen
        // the rest. It is only reported.
        if (now < rest->second.until || rest->second.probe) {
            Asked(accessible, false);  // a call that went to it while it rests
            return;
        }
        // A timeout after the rest has run out doubles its length, capped at kLongestRest. A
        // length L becomes 2L, then 4L, and so on up to the cap.
        rest->second.length = std::min<Clock::duration>(2 * rest->second.length, kLongestRest);
    }
    rest->second.until = now + rest->second.length;
    // The element is kept so that AnsweredAgain can later find the application from it.
    rest->second.object.reset(static_cast<AtspiAccessible*>(g_object_ref(accessible)));
    Asked(accessible, false);
}

// The answer is always reported to the callback, even when the application was not resting.
void Engine::Answered(AtspiAccessible* application, const std::vector<Ref>& windows) {
    Asked(application, true);
    const auto rest = resting_.find(IdentityOf(application).bus);
    if (rest == resting_.end()) {
        return;
    }
    // A pending probe is cancelled and its reference dropped, so its answer is never handled for a
    // rest that no longer exists.
    if (rest->second.probe) {
        dbus_pending_call_cancel(rest->second.probe);
        dbus_pending_call_unref(rest->second.probe);
    }
    resting_.erase(rest);
    // The windows are announced as changed, so clients can re-read whatever changed while the
    // application was resting.
    for (const auto& window : windows) {
        Announce(window.get(), kStructureChangedEventId);
    }
}

// Throws Rests for a resting application. wanted is passed on to Resting, so a call the user is
// waiting on starts a probe even before the rest ends.
void Engine::Guard(AtspiAccessible* accessible, bool wanted) {
    const Identity identity = IdentityOf(accessible);
    if (Resting(identity.bus, wanted)) {
        throw Rests(identity.bus);
    }
}

// Only errors whose message IsTimeout recognises rest the application. Every other error is
// ignored here.
void Engine::Note(const CallError& error, AtspiAccessible* accessible) {
    if (error && IsTimeout(error.Message())) {
        Unanswered(accessible);
    }
}

// Properties.Get of the application's child count: the read libatspi itself would make.
void Engine::Probe(const std::string& bus, Rest& rest) {
    // When there is no connection or the message cannot be built or sent, rest.probe stays null,
    // so the next Resting call tries again.
    if (!Connected()) {
        return;
    }
    DBusMessage* message = dbus_message_new_method_call(bus.c_str(), kRootPath.data(),
                                                        DBUS_INTERFACE_PROPERTIES, "Get");
    if (!message) {
        return;
    }
    const char* interface = "org.a11y.atspi.Accessible";
    const char* property = "ChildCount";
    DBusPendingCall* call = nullptr;
    const bool sent = dbus_message_append_args(message, DBUS_TYPE_STRING, &interface,
                                               DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID) &&
                      dbus_connection_send_with_reply(
                          bus_, message, &call, static_cast<int>(options_.callTimeout.count())) &&
                      call;
    // The message can be released once it has been sent; the pending call is what receives the
    // answer.
    dbus_message_unref(message);
    if (!sent) {
        return;
    }
    struct Probing {
        Engine* engine;
        std::string bus;
    };
    // Only this thread dispatches the connection: the answer cannot come before this.
    dbus_pending_call_set_notify(
        call,
        [](DBusPendingCall* answered, void* data) {
            auto* probing = static_cast<Probing*>(data);
            probing->engine->Probed(probing->bus, answered);
        },
        new Probing{this, bus}, [](void* data) { delete static_cast<Probing*>(data); });
    // The rest keeps this pending call's reference until Probed, Answered, or CancelProbes drops
    // it.
    rest.probe = call;
}

// Sorts the reply into three outcomes. A timeout error or no reply at all means Silence. An
// unknown service, an unowned name, or a disconnect means Gone. Any other reply, including other
// error replies, means Answer.
void Engine::Probed(const std::string& bus, DBusPendingCall* call) {
    enum class Outcome { Answer, Silence, Gone };
    Outcome outcome = Outcome::Answer;
    if (DBusMessage* reply = dbus_pending_call_steal_reply(call)) {
        const char* name = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR
                               ? dbus_message_get_error_name(reply)
                               : nullptr;
        const std::string_view error = name ? name : "";
        if (error == DBUS_ERROR_NO_REPLY || error == DBUS_ERROR_TIMEOUT ||
            error == DBUS_ERROR_TIMED_OUT) {
            outcome = Outcome::Silence;
        } else if (error == DBUS_ERROR_SERVICE_UNKNOWN || error == DBUS_ERROR_NAME_HAS_NO_OWNER ||
                   error == DBUS_ERROR_DISCONNECTED) {
            outcome = Outcome::Gone;
        }
        dbus_message_unref(reply);
    } else {
        outcome = Outcome::Silence;
    }
    const auto rest = resting_.find(bus);
    // An answer is ignored when its rest has already ended or a different probe is now the current
    // one.
    if (rest == resting_.end() || rest->second.probe != call) {
        return;
    }
    rest->second.probe = nullptr;
    dbus_pending_call_unref(call);
    // This runs inside whatever call of libatspi's read the answer: what follows may call
    // out, so it runs as a task of its own.
    Post([this, bus, outcome] {
        const auto rest = resting_.find(bus);
        // The rest is checked again because, between posting and running, it may have ended or a
        // new probe may have started.
        if (rest == resting_.end() || rest->second.probe) {
            return;
        }
        switch (outcome) {
            case Outcome::Answer:
                AnsweredAgain(bus);
                break;
            case Outcome::Gone:
                // The application has left the bus, so the rest is dropped without asking it for
                // windows.
                resting_.erase(rest);
                break;
            case Outcome::Silence: {
                const auto now = Now();
                // The length doubles, as in Unanswered, only when the rest has already run out. A
                // probe that comes back before then leaves the rest as it is.
                if (now >= rest->second.until) {
                    rest->second.length =
                        std::min<Clock::duration>(2 * rest->second.length, kLongestRest);
                    rest->second.until = now + rest->second.length;
                }
                Asked(rest->second.object.get(), false);
                break;
            }
        }
    });
}

void Engine::AnsweredAgain(const std::string& bus) {
    const auto rest = resting_.find(bus);
    if (rest == resting_.end() || !rest->second.object) {
        return;
    }
    // A reference of its own is taken because erasing the rest below releases the kept object.
    Ref object(static_cast<AtspiAccessible*>(g_object_ref(rest->second.object.get())));
    CallError error;
    Ref application{atspi_accessible_get_application(object.get(), error.Out())};
    if (error || !application) {
        Note(error, object.get());
        return;
    }
    std::vector<Ref> windows;
    try {
        windows = Children(application.get());
    } catch (const AutomationError&) {
        return;  // silent again: the rest goes on
    }
    // The rest is erased before Opened runs, because Opened ignores windows of a resting bus.
    resting_.erase(bus);
    Asked(application.get(), true);
    std::set<Identity> present;
    for (auto& window : windows) {
        present.insert(IdentityOf(window.get()));
        Opened(window.get());
    }
    // Windows known for this bus but no longer listed are announced as closed. Windows that are
    // still open and already known are not announced as opened again.
    CloseAllBut(bus, present);
    for (const auto& window : windows) {
        Announce(window.get(), kStructureChangedEventId);
    }
}

// Every pending probe is cancelled and released before the map is cleared, so no answer is handled
// once the rests are gone.
void Engine::CancelProbes() {
    for (auto& [bus, rest] : resting_) {
        if (rest.probe) {
            dbus_pending_call_cancel(rest.probe);
            dbus_pending_call_unref(rest.probe);
            rest.probe = nullptr;
        }
    }
    resting_.clear();
}

void Engine::Asked(AtspiAccessible* accessible, bool answered) {
    if (!options_.asked) {
        return;
    }
    // The bus daemon answers this, not the application.
    CallError error;
    const guint process = atspi_accessible_get_process_id(accessible, error.Out());
    // A process id that cannot be read is reported as -1.
    options_.asked(error ? -1 : static_cast<std::int64_t>(process), answered);
}

// Chromium and Electron export their content only once a client reads a frame's
// attributes: done for each of their windows as it appears.
bool Engine::IsChromium(AtspiAccessible* application) {
    const std::string bus = IdentityOf(application).bus;
    auto known = chromium_.find(bus);
    if (known == chromium_.end()) {
        CallError error;
        gchar* toolkit = atspi_accessible_get_toolkit_name(application, error.Out());
        // Only the exact toolkit name "Chromium" counts, compared case-sensitively.
        const bool chromium = !error && toolkit && std::string_view(toolkit) == "Chromium";
        g_free(toolkit);
        if (error) {
            Fail(error);
        }
        known = chromium_.emplace(bus, chromium).first;
    }
    return known->second;
}

void Engine::Wake(AtspiAccessible* window) {
    // Each window identity is woken once. ClosedIdentity removes the identity from woken_, so a
    // window reopened under the same identity is woken again.
    if (woken_.insert(IdentityOf(window)).second) {
        CallError error;
        // The attributes are read only for their effect and then discarded. An error is ignored.
        if (GHashTable* attributes = atspi_accessible_get_attributes(window, error.Out())) {
            g_hash_table_unref(attributes);
        }
    }
}

// libatspi reads a state set without telling of an error: one that took the whole bound
// was not answered.
AtspiStateSet* Engine::StatesOf(AtspiAccessible* accessible) {
    // A read that takes at least options_.callTimeout is treated as unanswered, whatever it
    // returned. On success the caller owns the returned set and must unref it.
    const auto start = std::chrono::steady_clock::now();
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (std::chrono::steady_clock::now() - start >= options_.callTimeout) {
        if (states) {
            g_object_unref(states);
        }
        Unanswered(accessible);
        throw Rests(IdentityOf(accessible).bus);
    }
    return states;
}

// Throws "element not available" for an element its application no longer has:
// Chromium says so with an error, Qt with an empty or defunct state set. A state set
// that cannot be read decides nothing (the search's own calls tell).
void Engine::CheckAlive(AtspiAccessible* accessible) {
    // The role is read first so that Chromium's error for an element its application no longer has
    // reaches Fail.
    CallError error;
    atspi_accessible_get_role(accessible, error.Out());
    if (error) {
        Fail(error);
    }
    AtspiStateSet* states = StatesOf(accessible);
    if (!states) {
        return;
    }
    GArray* list = atspi_state_set_get_states(states);
    // An empty state set, or one containing DEFUNCT, means the element is gone.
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

// Collects what the element can do. checkable comes from the CHECKABLE state or a checkable role,
// expandable from the EXPANDABLE state. For each action kind, the index of its first matching name
// is kept.
Actions Engine::ActionsOf(AtspiAccessible* accessible) {
    Actions actions;
    CallError error;
    AtspiStateSet* states = StatesOf(accessible);
    if (states) {
        // A defunct element throws here, before any action is read.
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
    // The action interface is released before Fail.
    if (error) {
        g_object_unref(action);
        Fail(error);
    }
    for (int i = 0; i < actions.count; ++i) {
        gchar* raw = atspi_action_get_action_name(action, i, error.Out());
        const std::string name = raw ? raw : "";
        g_free(raw);
        // A slot below zero counts as unset, so the first name of each kind wins. With "click"
        // then "activate", press stays 0.
        auto set = [&](int& slot) {
            if (slot < 0) {
                slot = i;
            }
        };
        switch (KindOfAction(name.c_str())) {
            case ActionKind::Press:
                set(actions.press);
                break;
            case ActionKind::Toggle:
                set(actions.toggle);
                break;
            case ActionKind::Expand:
                set(actions.expand);
                break;
            case ActionKind::Collapse:
                set(actions.collapse);
                break;
            case ActionKind::None:
                break;
        }
    }
    g_object_unref(action);
    return actions;
}

// A state set that cannot be read counts as not expanded. A read that takes the whole timeout
// throws from StatesOf instead.
bool Engine::Expanded(AtspiAccessible* accessible) {
    AtspiStateSet* states = StatesOf(accessible);
    const bool expanded = states && atspi_state_set_contains(states, ATSPI_STATE_EXPANDED);
    if (states) {
        g_object_unref(states);
    }
    return expanded;
}

// index is taken as a position in the element's action list, such as one of the slots ActionsOf
// fills.
void Engine::DoAction(AtspiAccessible* accessible, int index) {
    AtspiAction* action = atspi_accessible_get_action_iface(accessible);
    if (!action) {
        throw AutomationError(kErrorElementNotAvailable, "element not available");
    }
    CallError error;
    atspi_action_do_action(action, index, error.Out());
    // The interface reference is dropped before Fail, so it is released either way.
    g_object_unref(action);
    if (error) {
        Fail(error);
    }
}

}  // namespace mossfeather::platform::atspi_detail
