// The accessibility backend against a real Chromium page of many nodes (Xvfb, private
// buses): FindAll of a button by name, and a button press until the name change reaches a
// handler; beside them the same work done with bare libatspi calls, in a process of its
// own (libatspi is process-wide) on the same desktop. Prints median and 99th percentile.
//
//   bench_accessibility [runs]
#include <atspi/atspi.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/atspi/AtspiAutomation.h"
#include "tests/support/DesktopRig.h"
#include "tests/support/WaitUntil.h"

// Declared so posix_spawn below can hand the child this process's environment unchanged.
extern char** environ;

namespace {

using namespace mossfeather::platform;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Conformance page - Chromium";
constexpr const char* kTarget = "Filler 250";

// Takes the samples by value, so sorting never reorders the caller's vector.
void Print(const char* what, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%-44s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        // The index is q times the sample count, truncated and clamped to the last sample. With 50
        // samples, p50 picks index 25 and p99 picks 49.5, truncated to 49, the largest.
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    std::printf("%-44s p50 %8.2f ms  p99 %8.2f ms  (%zu runs)\n", what, at(0.5), at(0.99),
                ms.size());
    // Flushed so these lines reach stdout before the spawned child writes its own lines to the
    // same stream.
    std::fflush(stdout);
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --- bare libatspi, in the child process ---

AtspiAccessible* BareFrame() {
    // Looks two levels down (applications, then their windows) and returns the first window named
    // exactly kTitle. The caller owns that reference; every other child reference is released
    // along the way.
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        const int windows = app ? atspi_accessible_get_child_count(app, nullptr) : 0;
        for (int j = 0; j < windows; ++j) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app, j, nullptr);
            gchar* name = window ? atspi_accessible_get_name(window, nullptr) : nullptr;
            const bool found = name && std::string(name) == kTitle;
            g_free(name);
            if (found) {
                return window;
            }
            if (window) {
                g_object_unref(window);
            }
        }
        if (app) {
            g_object_unref(app);
        }
    }
    return nullptr;
}

// Every element below frame in document order, then each one's name: what a search by
// name costs when done by hand.
AtspiAccessible* BareFindByName(AtspiAccessible* frame, const std::string& wanted) {
    AtspiCollection* collection = atspi_accessible_get_collection_iface(frame);
    // With no criteria and MATCH_ALL everywhere, the rule matches every element. The query below
    // returns up to 50000 of them, traversing the whole subtree.
    AtspiMatchRule* rule = atspi_match_rule_new(
        nullptr, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
        ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
    GArray* all = atspi_collection_get_matches(
        collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 50000, TRUE, nullptr);
    AtspiAccessible* found = nullptr;
    for (guint i = 0; all && i < all->len; ++i) {
        AtspiAccessible* element = g_array_index(all, AtspiAccessible*, i);
        gchar* name = atspi_accessible_get_name(element, nullptr);
        // Keeps only the first match in canonical order, but every remaining name is still read.
        // The timed cost is therefore the full walk, wherever the target sits.
        if (!found && name && wanted == name) {
            found = static_cast<AtspiAccessible*>(g_object_ref(element));
        }
        g_free(name);
        g_object_unref(element);
    }
    if (all) {
        g_array_free(all, TRUE);
    }
    g_object_unref(rule);
    g_object_unref(collection);
    return found;
}

// Written by the listener while g_main_context_iteration runs on this thread, and read by the
// waiting loop.
std::atomic<bool> bareRenamed{false};
std::string bareExpected;

int Bare(int runs) {
    atspi_init();
    AtspiAccessible* frame = BareFrame();
    if (!frame) {
        std::fprintf(stderr, "bare: no Chromium window\n");
        return 1;
    }
    std::vector<double> search;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        AtspiAccessible* found = BareFindByName(frame, kTarget);
        search.push_back(Since(start));
        if (found) {
            g_object_unref(found);
        }
    }
    Print("bare libatspi: find a button by name", search);

    AtspiEventListener* listener = atspi_event_listener_new(
        [](AtspiEvent* event, void*) {
            gchar* name = atspi_accessible_get_name(event->source, nullptr);
            if (name && bareExpected == name) {
                bareRenamed = true;
            }
            g_free(name);
            // The callback releases the event itself.
            g_boxed_free(ATSPI_TYPE_EVENT, event);
        },
        nullptr, nullptr);
    atspi_event_listener_register(listener, "object:property-change:accessible-name", nullptr);
    std::vector<double> rename;
    // Each press flips the button's name between Mute and Unmute, so each run searches for the
    // name the last run expected. Run 1 finds "Mute" and expects "Unmute"; run 2 finds "Unmute".
    std::string current = "Mute";
    for (int i = 0; i < runs; ++i) {
        AtspiAccessible* button = BareFindByName(frame, current);
        if (!button) {
            // If the button can't be found, for example because a press never renamed it, the
            // remaining runs are skipped.
            break;
        }
        // Both are set before the action, so an event arriving during the call itself still
        // counts.
        bareExpected = current == "Mute" ? "Unmute" : "Mute";
        bareRenamed = false;
        AtspiAction* action = atspi_accessible_get_action_iface(button);
        const auto start = Clock::now();
        atspi_action_do_action(action, 0, nullptr);
        // The main context is pumped until the event arrives or 10 s pass. A run that times out is
        // left out of the samples rather than recorded as 10000 ms.
        while (!bareRenamed && Since(start) < 10000) {
            g_main_context_iteration(nullptr, TRUE);
        }
        if (bareRenamed) {
            rename.push_back(Since(start));
        }
        // Advanced even after a timeout.
        current = bareExpected;
        g_object_unref(action);
        g_object_unref(button);
    }
    Print("bare libatspi: press -> name change event", rename);
    atspi_event_listener_deregister(listener, "object:property-change:accessible-name", nullptr);
    g_object_unref(listener);
    g_object_unref(frame);
    return 0;
}

// --- the backend, in the parent ---

struct Renamed : PropertyChangedEventHandler {
    std::mutex mutex;
    std::string expected;
    std::atomic<bool> seen{false};
    Clock::time_point at;  // when the handler saw it: the waiting loop's polls don't count
    void HandlePropertyChangedEvent(const ElementRef&, int, const PropertyValue& value) override {
        std::lock_guard lock(mutex);
        // Only a value equal to the expected name marks the run; any other name change is ignored.
        if (value == PropertyValue(expected)) {
            at = Clock::now();
            seen = true;
        }
    }
};

int Ours(int runs, const char* self) {
    mossfeather::testing::DesktopRig rig;
    if (!rig.Missing().empty()) {
        std::fprintf(stderr, "%s is not installed\n", rig.Missing().c_str());
        // 77 is the exit code test harnesses such as Automake and Meson read as skipped.
        return 77;
    }
    AtspiAutomationFactory factory;
    auto automation = factory.CreateAutomation();
    rig.StartChromium(mossfeather::testing::DesktopRig::PageUrl("page.html", "buttons=300"));
    auto root = automation->GetRootElement();
    const auto named = [&](const std::string& name) {
        return automation->CreatePropertyCondition(kNamePropertyId, name);
    };
    ElementRef window;
    // Polls for up to 60 s until the window exists and the target button is inside it. Without
    // that wait the timed searches could start before the page has built its buttons.
    if (!mossfeather::testing::WaitUntil(
            [&] {
                window = root->FindFirst(TreeScopeChildren, named(kTitle));
                return window && window->FindFirst(TreeScopeDescendants, named(kTarget));
            },
            std::chrono::seconds(60))) {
        std::fprintf(stderr, "the page did not show\n");
        return 1;
    }
    // Counts every descendant once, to show how large a tree each search walks.
    const auto nodes = window->FindAll(TreeScopeDescendants, automation->CreateTrueCondition());
    std::printf("nodes in the window: %zu\n", nodes.size());

    std::vector<double> search;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const auto found = window->FindAll(TreeScopeDescendants, named(kTarget));
        search.push_back(Since(start));
        // Anything but exactly one match ends the program with 1 before the bare process is
        // started.
        if (found.size() != 1) {
            std::fprintf(stderr, "found %zu\n", found.size());
            return 1;
        }
    }
    Print("backend: FindAll a button by name", search);

    auto handler = std::make_shared<Renamed>();
    // Subscribes to name changes only, anywhere under the window.
    automation->AddPropertyChangedEventHandler(window, TreeScopeSubtree, handler,
                                               {kNamePropertyId});
    std::vector<double> rename;
    std::string current = "Mute";
    for (int i = 0; i < runs; ++i) {
        const auto button = window->FindFirst(TreeScopeDescendants, named(current));
        if (!button) {
            break;
        }
        auto invoke = button->GetInvokePattern();
        {
            // Reset under the lock before Invoke, so the handler can't match the previous run's
            // name or leave a stale seen.
            std::lock_guard lock(handler->mutex);
            handler->expected = current == "Mute" ? "Unmute" : "Mute";
            handler->seen = false;
        }
        const auto start = Clock::now();
        invoke->Invoke();
        mossfeather::testing::WaitUntil([&] { return handler->seen.load(); },
                                        std::chrono::seconds(10));
        if (handler->seen) {
            std::lock_guard lock(handler->mutex);
            // Measured to the handler's own timestamp, so WaitUntil's polling interval adds
            // nothing. It is read under the lock because the handler writes it.
            rename.push_back(
                std::chrono::duration<double, std::milli>(handler->at - start).count());
        }
        // Flipped whether or not the change was seen.
        current = current == "Mute" ? "Unmute" : "Mute";
    }
    // Unsubscribed before the child runs its own listener on the same desktop.
    automation->RemoveAllEventHandlers();
    Print("backend: Invoke -> name change handler", rename);

    // The bare calls on the same desktop, in a process of their own.
    const std::string count = std::to_string(runs);
    // The child is this same binary, started through /proc/self/exe; main sends "--bare" plus the
    // count to Bare.
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--bare"),
                    const_cast<char*>(count.c_str()), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
        return 1;
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The child's exit code becomes this program's. A child killed by a signal gives 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--bare") {
        // atoi yields 0 for a non-number. Bare still needs the window, but then prints "no
        // samples" for both rows.
        return Bare(std::atoi(argv[2]));
    }
    // Defaults to 50 runs and never goes below 1.
    const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 50;
    return Ours(runs, argv[0]);
}
