#pragma once

#include <memory>
#include <utility>

#include "appservice/AppServiceConnection.h"

namespace mossfeather::platform::testing {

// Two connected AppService ends in this process. Frames travel encoded, as on the
// socket, each end read by a thread of its own. Both ends are already receiving.
std::pair<std::shared_ptr<AppServiceConnection>, std::shared_ptr<AppServiceConnection>>
CreateConnectedPair(CodecLimits limits = {});

}  // namespace mossfeather::platform::testing
