// The tray window's menu over com.canonical.dbusmenu: the window's menu model flattened to
// dbusmenu items, rebuilt when a host is about to show it and refreshed while it is read.

#include <functional>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/Debug.h"
#include "platform/StatusNotifierSession.h"

namespace mossfeather::platform {

using namespace sni;

namespace {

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

}  // namespace

std::map<int32_t, MenuNode> sni::Flatten(const TrayMenu& menu) {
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

bool StatusNotifierHost::Session::Rebuild() {
    std::optional<TrayMenu> menu = Guarded([this] { return procedure_.OnContextMenu(); });
    return Take(menu ? std::move(*menu) : TrayMenu{});
}

bool StatusNotifierHost::Session::Take(TrayMenu shown) {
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

void StatusNotifierHost::Session::RefreshMenu() {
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

void StatusNotifierHost::Session::RefreshMenuWhenDue() {
    if (builtOnce_ && std::chrono::steady_clock::now() >= nextRefresh_) {
        RefreshMenu();
    }
}

StatusNotifierHost::Session::Layout StatusNotifierHost::Session::LayoutOf(
    int32_t id, int32_t depth, const std::vector<std::string>& names) const {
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

void StatusNotifierHost::Session::Clicked(int32_t id, const std::string& eventId) {
    if (eventId != "clicked" || id <= 0 || id >= kFirstOtherMenuId ||
        !menuModel_.FindCommand(static_cast<uint32_t>(id))) {
        return;
    }
    Guarded([&] { procedure_.OnMenuClosed(static_cast<uint32_t>(id), 0); });
    RefreshMenu();
}

void StatusNotifierHost::Session::RegisterMenu() {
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
            [this](const std::vector<sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>>&
                       events) {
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
    o.registerMethod("AboutToShow").onInterface(kMenuInterface).implementedAs([this](int32_t id) {
        return id == 0 ? Rebuild() : false;
    });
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

}  // namespace mossfeather::platform
