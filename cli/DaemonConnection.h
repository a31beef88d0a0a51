#pragma once

#include <memory>

#include "api/DaemonApi.h"

namespace mossfeather::cli {

// The daemon's activation server as the program reaches it: over the session bus, which
// starts the daemon when it is not running. Throws hresult_error when it cannot.
std::shared_ptr<MossfeatherDaemon::IActivationRuntime> OpenDaemonRuntime();

}  // namespace mossfeather::cli
