/*
 * Connects the daemon's keyboard protocol to an in-process emulator through the emulator's
 * pseudo-terminal. The constructor opens the slave side, wraps it in a serial connection that
 * starts reading, runs the KeyboardProtocol handshake, and waits up to kLinkPatience for its
 * result. Afterwards it takes the connection back from the protocol, so that MakeKeyboard can
 * build a Keyboard from the stored result and connection.
 */
#include "tests/support/EmulatorLink.h"

#include <future>

#include "platform/SerialPort.h"

namespace mossfeather::testing {

nlohmann::json OneKeyLayout(int secondLayerType) {
    nlohmann::json layout = nlohmann::json::parse(R"({
      "model": "lumen", "currentLayer": 0,
      "layers": [
        { "type": 0, "keys": [
          { "row": 1, "position": 2, "shape": 0, "slot": 3, "action": 0,
            "icon": { "predefined": 1 }, "colorA": [0, 0, 64], "colorB": [0, 0, 255],
            "keyCodes": [224, 6] } ] },
        { "type": 2, "keys": [
          { "row": 0, "position": 0, "shape": 0, "slot": 1, "action": 1 } ] }
      ],
      "tail": { "locale": 0, "appPaths": ["/usr/bin/zoom", "", "", "", "", "", "", ""] }
    })");
    // Only the second layer's type varies between callers.
    layout["layers"][1]["type"] = secondLayerType;
    return layout;
}

EmulatorLink::EmulatorLink(const nlohmann::json& layout) : emulator(layout) {
    auto port = platform::OpenSerialPort(emulator.SlavePath());
    if (!port) {
        // serial stays null and result stays empty.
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
    // This needs a result. It moves taken and parts of result out, so it works only once per link.
    KeyboardValidationResult& r = *result;
    return std::make_unique<Keyboard>(name, emulator.SlavePath(), std::move(taken), 0,
                                      static_cast<int32_t>(r.firmwareVersion), std::move(r.layers),
                                      r.currentLayer, std::move(r.appPaths), pool);
}

}  // namespace mossfeather::testing
