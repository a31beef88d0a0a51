// Searches and element reads: each a task on the libatspi thread.
#include "platform/atspi/AtspiEngine.h"

namespace mossfeather::platform::atspi_detail {

// One search, on the libatspi thread: bounded in time and in elements visited.
class Search {
public:
    // The deadline is fixed here, once per search, from the engine's searchTimeout. Visit compares
    // the clock against it.
    Search(Engine& engine, const Condition& condition, bool first,
           std::function<bool(const std::string&)> nameTest = {})
        : engine_(engine),
          condition_(condition),
          first_(first),
          nameTest_(std::move(nameTest)),
          deadline_(Clock::now() + engine.Options().searchTimeout) {}

    // Only a first-only search stops early. A search for all matches never reports Done, however
    // many it finds.
    bool Done() const { return first_ && !found_.empty(); }

    // An application that stops answering midway is not asked again: the search fails on it
    // at once.
    void Consider(AtspiAccessible* accessible, Level level) {
        engine_.Guard(accessible, false);
        // Counted before the match test, so elements that don't match still use up the node and
        // time budget.
        Visit();
        if (engine_.Matches(accessible, level, condition_) && NamePasses(accessible, level)) {
            // Takes a reference of its own for found_, so the result stays valid after the
            // caller's Ref goes away.
            found_.push_back({Ref(static_cast<AtspiAccessible*>(g_object_ref(accessible))), level});
        }
    }

    // Every element below accessible, in document order.
    void Below(AtspiAccessible* accessible) {
        engine_.Guard(accessible, false);
        // The collection interface is preferred: one call returns the whole subtree. Its reference
        // is dropped once the matches are read.
        if (AtspiCollection* collection = atspi_accessible_get_collection_iface(accessible)) {
            BelowByCollection(accessible, collection);
            g_object_unref(collection);
            return;
        }
        // Without a collection interface the tree is walked child by child from depth 0.
        Walk(accessible, 0);
    }

    // The children as the control view shows them: an unnamed container without actions
    // stands aside for its own children, recursively.
    void ControlChildren(AtspiAccessible* accessible, int depth) {
        // Children past kMaxDepth are skipped without an error, so a deeper match is not found.
        if (depth > kMaxDepth) {
            return;
        }
        for (auto& child : engine_.Children(accessible)) {
            if (Done()) {
                return;
            }
            engine_.Guard(child.get(), false);
            // A seen-through container costs a visit but is never tested itself; its children are
            // tested one level deeper in its place.
            if (engine_.SeenThrough(child.get())) {
                Visit();
                ControlChildren(child.get(), depth + 1);
            } else {
                Consider(child.get(), Level::Inner);
            }
        }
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
        // A missing name, or one that is not a string, fails the test.
        const auto* text = name ? std::get_if<std::string>(&*name) : nullptr;
        return text && nameTest_(*text);
    }

    void Visit() {
        // Pre-increment: with maxSearchNodes 3, the fourth visit throws.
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
        engine_.Guard(accessible, false);
        for (auto& child : engine_.Children(accessible)) {
            if (Done()) {
                return;
            }
            Consider(child.get(), Level::Inner);
            // Each child is tested before its own children are walked, which yields document
            // order.
            Walk(child.get(), depth + 1);
        }
    }

    // The application filters by role where the condition names roles; the rest of the
    // condition is read here.
    void BelowByCollection(AtspiAccessible* accessible, AtspiCollection* collection) {
        std::vector<AtspiRole> roles;
        // Roles are pushed to the application only for a single, not matchAll, control-type
        // condition. Any other condition gets a rule with no role array and MATCH_ALL, so every
        // element below is returned and Consider tests it here.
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
        // The local array reference is dropped once the rule is built.
        if (roleArray) {
            g_array_unref(roleArray);
        }
        CallError error;
        // One more than the node budget, so an over-large subtree still reaches Visit's limit and
        // throws. For example, maxSearchNodes 500 gives 501. The min keeps the value within gint.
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
        // Each match is wrapped in a Ref before the array is freed, so no raw pointer from the
        // array is used afterwards.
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
            // The collection may return the starting element itself. Below covers only elements
            // under it, so that entry and null entries are skipped.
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

// Gives the element's id back to the engine.
AtspiElement::~AtspiElement() {
    engine_->Release(id_);
}

std::optional<std::string> AtspiElement::CurrentName() {
    // The root answers without a libatspi call.
    if (level_ == Level::Root) {
        return std::string("Desktop");
    }
    // Any AutomationError in the read, such as an element that has gone, becomes an empty result.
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
    // The whole search runs as one task. The condition is copied and the name test moved into it,
    // so nothing refers to the caller's stack.
    return engine_->Run([engine = engine_.get(), id = id_, level = level_, scope, condition, first,
                         nameTest = std::move(nameTest)] {
        Search search(*engine, condition, first, nameTest);
        AtspiAccessible* self = engine->Object(id);
        // The root is not checked, because it is always present.
        if (level != Level::Root) {
            engine->CheckAlive(self);
        }
        // The element itself is tested first, so when it matches it heads the results.
        if ((scope & TreeScopeElement) != 0) {
            search.Consider(self, level);
        }
        // Stops here when the scope has no children or descendants, or when a first-only search
        // has already matched the element.
        if ((scope & (TreeScopeChildren | TreeScopeDescendants)) == 0 || search.Done()) {
            return search.Elements();
        }
        const bool deep = (scope & TreeScopeDescendants) != 0;
        // At the root the children are the top-level windows. Each is tested at Level::Window, and
        // a deep search then goes below it.
        if (level == Level::Root) {
            for (auto& window : engine->TopLevelWindows()) {
                if (search.Done()) {
                    break;
                }
                // An application that stops answering midway rests from here on.
                const std::string bus = IdentityOf(window.get()).bus;
                // Windows of a bus marked resting are skipped without a call.
                if (engine->Resting(bus)) {
                    continue;
                }
                search.Consider(window.get(), Level::Window);
                if (deep && !search.Done()) {
                    try {
                        search.Below(window.get());
                    } catch (const Rests&) {
                        // It stopped answering earlier in this search.
                    } catch (const NoAnswer&) {
                        // The window is reported as unanswered and the search goes on with the
                        // next window.
                        engine->Unanswered(window.get());
                    } catch (const AutomationError& error) {
                        // Any other error ends the whole search, including kErrorFail from the
                        // node or time budget.
                        if (error.Code() != kErrorElementNotAvailable) {
                            throw;
                        }
                        // A window that closes while the desktop is searched is skipped.
                    }
                }
            }
        } else {
            // A deep search goes below in document order. A children-only search uses the control
            // view, where unnamed containers without actions give way to their children.
            if (deep) {
                search.Below(self);
            } else {
                search.ControlChildren(self, 0);
            }
        }
        return search.Elements();
    });
}

std::vector<ElementRef> AtspiElement::FindAll(int scope, const Condition& condition) {
    // first is false, so the search runs to the end or to its budget.
    return Find(scope, condition, false);
}

ElementRef AtspiElement::FindFirst(int scope, const Condition& condition) {
    auto found = Find(scope, condition, true);
    // An empty search gives nullptr rather than throwing.
    return found.empty() ? nullptr : found.front();
}

// One task on the libatspi thread: the names are read where the search runs instead of a
// round trip to it for each element.
ElementRef AtspiElement::FindFirstNamed(int scope, const Condition& condition,
                                        const std::function<bool(const std::string&)>& test) {
    // The test is copied into Find's by-value parameter and runs on the libatspi thread.
    auto found = Find(scope, condition, true, test);
    return found.empty() ? nullptr : found.front();
}

}  // namespace mossfeather::platform::atspi_detail
