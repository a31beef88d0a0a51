#pragma once

// The daemon's own objects in this process, over an in-memory device table with the
// emulator's keyboard plugged in. The daemon's headers stay inside InProcessDaemon.cpp: they
// bring the automation layer's PropertyValue, which shares its namespace with the
// AppService's.

#include <memory>

#include "api/DaemonApi.h"
#include "tools/kbemu/Emulator.h"

namespace mossfeather::testing {

class InProcessDaemon {
public:
    // A lumen keyboard with a Custom and a Zoom layer, application path 0 "C:\app",
    // plugged in as device "kb1".
    InProcessDaemon();
    ~InProcessDaemon();

    MossfeatherDaemon::IActivationRuntime& Runtime();
    kbemu::Emulator& Emulator();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mossfeather::testing
