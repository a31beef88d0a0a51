#include "tests/support/EmulatorLink.h"

#include <future>

#include "platform/SerialPort.h"

namespace mossfeather::testing {

EmulatorLink::EmulatorLink(const nlohmann::json& layout) : emulator(layout) {
    auto port = platform::OpenSerialPort(emulator.SlavePath());
    if (!port) {
        return;
    }
    auto connection = std::make_unique<KeyboardConnectionSerialWindows>(std::move(port), pool);
    serial = connection.get();
    serial->StartReading();
    KeyboardProtocol protocol(std::move(connection), 0, pool);
    std::promise<KeyboardValidationResult> done;
    protocol.Connect([&](KeyboardValidationResult r) { done.set_value(std::move(r)); });
    auto future = done.get_future();
    if (future.wait_for(kLinkPatience) == std::future_status::ready) {
        result = future.get();
    }
    taken = protocol.TakeConnection();
}

std::unique_ptr<Keyboard> EmulatorLink::MakeKeyboard(const std::string& name) {
    KeyboardValidationResult& r = *result;
    return std::make_unique<Keyboard>(name, emulator.SlavePath(), std::move(taken), 0,
                                      static_cast<int32_t>(r.firmwareVersion), std::move(r.layers),
                                      r.currentLayer, std::move(r.appPaths), pool);
}

}  // namespace mossfeather::testing
