#pragma once

#include <cstdint>
#include <vector>

#include "daemon/meeting/KeyActions.h"
#include "platform/InMemoryDesktop.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/RecordingLauncher.h"

namespace mossfeather::testing {

// Runs key actions over a given input, with Zoom's meeting window on the in-memory
// desktop so a Zoom layer's actions front it and type.
class ActionRig {
public:
    static constexpr platform::WindowHandle kZoomWindow = 0x100;

    explicit ActionRig(platform::Input& input) : input_(input) {
        desktop_.Add(
            desktop_.Root(),
            {.name = "Zoom Meeting", .className = "ZPContentViewWndClass", .window = kZoomWindow});
        context_.zoomWindow = kZoomWindow;
    }

    // The action of one key on a layer of the given type.
    void Press(int32_t layerType, int32_t actionType, std::vector<uint32_t> codes = {}) {
        layerType_ = layerType;
        KeyboardActionMacrosWindows action(actionType, std::move(codes), layerType_);
        actions_.Run(action, {});
    }

private:
    platform::Input& input_;
    platform::InMemoryDesktop desktop_;
    platform::testing::ManualScheduler scheduler_;
    platform::testing::VirtualSleeper sleeper_{scheduler_};
    platform::InputJournal journal_;
    platform::DesktopWindowControl windows_{desktop_, journal_};
    DetectorContext context_{DetectorPlatform{.automation = &desktop_,
                                              .sleeper = &sleeper_,
                                              .scheduler = &scheduler_,
                                              .input = &input_,
                                              .windows = &windows_}};
    platform::testing::RecordingLauncher launcher_;
    KeyboardLayoutChooser layout_;
    KeyActions actions_{context_, launcher_, layout_};
    int32_t layerType_ = 0;
};

}  // namespace mossfeather::testing
