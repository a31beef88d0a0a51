/*
 * Builds the daemon's activation server over a test rig's environment, with an emulator whose
 * layout comes from LayoutWithLayers({0, 2}) plus one application path. The constructor plugs that
 * emulator into the rig as "kb1", and the two accessors hand out the runtime and the emulator.
 */
#include "tests/bridge/InProcessDaemon.h"

#include "daemon/service/Daemon.h"
#include "tests/service/DaemonRig.h"

namespace mossfeather::testing {

struct InProcessDaemon::Impl {
    static nlohmann::json Layout() {
        auto layout = MossfeatherDaemon::testing::LayoutWithLayers({0, 2});
        layout["tail"]["appPaths"] = {"C:\\app"};
        return layout;
    }

    MossfeatherDaemon::testing::DaemonRig rig;
    kbemu::Emulator emulator{Layout()};
    // Declared after rig, so it is built after it: the runtime takes rig.Environment() when it is
    // constructed, and it is destroyed before the rig.
    MossfeatherDaemon::GetActivationFactoryServer runtime{rig.Environment()};
};

InProcessDaemon::InProcessDaemon() : impl_(std::make_unique<Impl>()) {
    impl_->rig.Plug("kb1", impl_->emulator);
}

InProcessDaemon::~InProcessDaemon() = default;

MossfeatherDaemon::IActivationRuntime& InProcessDaemon::Runtime() {
    return impl_->runtime;
}

kbemu::Emulator& InProcessDaemon::Emulator() {
    return impl_->emulator;
}

}  // namespace mossfeather::testing
