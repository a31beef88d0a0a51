#include "cli/DaemonConnection.h"

namespace mossfeather::cli {

std::shared_ptr<MossfeatherDaemon::IActivationRuntime> OpenDaemonRuntime() {
    throw MossfeatherDaemon::hresult_error(
        MossfeatherDaemon::RPC_S_SERVER_UNAVAILABLE_,
        "The daemon cannot be reached: this build has no D-Bus client for it");
}

}  // namespace mossfeather::cli
