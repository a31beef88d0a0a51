#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/Event.h"
#include "daemon/core/KeyboardConnection.h"
#include "daemon/core/KeyboardProtocol.h"
#include "daemon/core/LayerConfig.h"
#include "daemon/core/LedAnimation.h"
#include "platform/Executor.h"
#include "platform/ThreadPool.h"

namespace mossfeather {

class Keyboard;

// Observer of a keyboard's layer switches, as the keyboard reports them.
class KeyboardStateChanged {
public:
    virtual void OnLayerSwitched(Keyboard& keyboard, uint8_t layer) = 0;

protected:
    ~KeyboardStateChanged() = default;
};

// The daemon's model of one connected keyboard: its identity, layers and application
// paths, its own protocol over the connection, a heartbeat every 5 s, and the handling of
// the keyboard's events (key actions, key-press feedback, layer switches).
class Keyboard final : public EventReceived {
public:
    static constexpr auto kHeartbeatPeriod = std::chrono::milliseconds(5000);

    // Takes over the protocol of a completed handshake, with its connection and its frame
    // reader as they stand, and the events held for it since. The heartbeat runs on
    // scheduler.
    Keyboard(std::string name, std::string deviceId, std::shared_ptr<KeyboardProtocol> protocol,
             int32_t model, int32_t firmwareVersion,
             std::vector<std::unique_ptr<LayerConfig>> layers, uint8_t currentLayer,
             std::vector<std::string> appPaths,
             platform::Scheduler& scheduler = platform::ThreadPool::Default());
    // Runs a protocol of its own over connection.
    Keyboard(std::string name, std::string deviceId, std::unique_ptr<KeyboardConnection> connection,
             int32_t model, int32_t firmwareVersion,
             std::vector<std::unique_ptr<LayerConfig>> layers, uint8_t currentLayer,
             std::vector<std::string> appPaths,
             platform::Scheduler& scheduler = platform::ThreadPool::Default());
    // Stops the heartbeat and waits for an event delivery in progress on another thread;
    // no event reaches this keyboard afterwards.
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // column and row are grid cells (twice the matrix resolution); the command carries the
    // matrix position of the key covering that cell.
    void SetLed(uint8_t column, uint8_t row, uint8_t c0, uint8_t c1, uint8_t c2,
                std::unique_ptr<LedAnimation> animation);
    // Asks the keyboard to switch; the current layer changes when the keyboard reports it.
    void SwitchLayer(uint8_t index);
    // Runs the action of the key in that grid cell; nothing for an empty or missing cell.
    void ExecuteKeyAction(uint8_t layer, uint8_t column, uint8_t row);
    // Restarts the keyboard into its bootloader.
    void Reset();

    void OnEvent(std::unique_ptr<Event> event) override;

    // Removal waits for a notification in progress on another thread; afterwards the
    // listener is not called again.
    void AddStateListener(KeyboardStateChanged* listener);
    void RemoveStateListener(KeyboardStateChanged* listener);

    const std::string& Name() const { return name_; }
    const std::string& DeviceId() const { return deviceId_; }
    int32_t Model() const { return model_; }
    int32_t FirmwareVersion() const { return firmwareVersion_; }
    const std::vector<std::unique_ptr<LayerConfig>>& Layers() const { return layers_; }
    // As last reported; may lie outside Layers(), which means no current layer.
    uint8_t CurrentLayer() const { return currentLayer_.load(); }
    const std::vector<std::string>& AppPaths() const { return appPaths_; }

    // Guards what clients change in the live model (a layer's executablePath, a key's
    // active colour): held by those writers and by readers of the key colours.
    std::unique_lock<std::mutex> LockModel() const { return std::unique_lock(modelMutex_); }

private:
    struct Heartbeat;

    // Type of the current layer; none when the index lies outside the layers.
    std::optional<int32_t> CurrentLayerType() const;
    void OnKeyDown(const EventKeyDown& event);
    void OnLayerSwitched(uint8_t layer);
    void OnLayerCombo();

    // Destroyed in reverse order: paths, flag, listeners, protocol, then layers and names.
    std::string name_;
    std::string deviceId_;
    int32_t model_;
    int32_t firmwareVersion_;
    std::vector<std::unique_ptr<LayerConfig>> layers_;
    std::shared_ptr<KeyboardProtocol> protocol_;
    std::shared_ptr<Heartbeat> heartbeat_;
    std::vector<KeyboardStateChanged*> stateListeners_;
    std::mutex listenersMutex_;
    std::condition_variable notified_;
    std::thread::id notifying_;  // the thread notifying listeners, if any
    std::atomic<uint8_t> currentLayer_;
    std::shared_ptr<std::atomic<bool>> alive_;
    mutable std::mutex modelMutex_;
    std::vector<std::string> appPaths_;
};

}  // namespace mossfeather
