/*
 * Plain-data snapshots of keyboards, layers, keys, icons and actions, each filled once through its
 * constructor and then read through the interface getters. A Keyboard pairs its fields with a
 * shared KeyboardControl, and each of its live methods forwards to that control together with the
 * keyboard's UTF-8 device id. Layers and keys are reached through the keyboard's vectors of shared
 * interface pointers, so a caller holding a layer or key keeps it alive after the keyboard
 * snapshot is gone.
 */
#pragma once

// The snapshot classes both API implementations hand out: plain data set once, plus the
// live keyboard methods, which go to a KeyboardControl (the daemon's own keyboards in
// process, a D-Bus call in a client).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/DaemonApi.h"

namespace MossfeatherDaemon {

// An icon reduced to its type code and id, both fixed at construction.
class MossfeatherIcon final : public IMossfeatherIcon {
public:
    MossfeatherIcon(std::int32_t type, std::uint64_t id) : type_(type), id_(id) {}
    std::int32_t Type() const override { return type_; }
    std::uint64_t Id() const override { return id_; }

private:
    std::int32_t type_;
    std::uint64_t id_;
};

// Macros hands out a mutable reference, so a caller can edit the stored list in place; the type
// stays fixed.
class KeyAction final : public IKeyAction {
public:
    KeyAction(std::int32_t type, std::vector<std::uint32_t> macros)
        : type_(type), macros_(std::move(macros)) {}
    std::int32_t Type() const override { return type_; }
    std::vector<std::uint32_t>& Macros() override { return macros_; }

private:
    std::int32_t type_;
    std::vector<std::uint32_t> macros_;
};

// Gathers a key's values so Key takes them in one move instead of a long argument list;
// orientation defaults to 0 when left unset.
struct KeyFields {
    MossfeatherDaemon::Size size;
    std::shared_ptr<IMossfeatherIcon> icon;
    std::int32_t orientation = 0;
    std::shared_ptr<IKeyAction> action;
    Color inactiveColor;
    Color activeColor;
};

// Getters return the stored values; Icon and Action return the same shared objects on every call
// rather than new ones.
class Key final : public IKey {
public:
    explicit Key(KeyFields fields) : f_(std::move(fields)) {}
    MossfeatherDaemon::Size Size() const override { return f_.size; }
    std::shared_ptr<IMossfeatherIcon> Icon() const override { return f_.icon; }
    std::int32_t Orientation() const override { return f_.orientation; }
    std::shared_ptr<IKeyAction> Action() const override { return f_.action; }
    Color InactiveColor() const override { return f_.inactiveColor; }
    Color ActiveColor() const override { return f_.activeColor; }

private:
    KeyFields f_;
};

// A layer's type code plus its rows of keys, reachable and editable through the mutable Keys
// reference.
class Layer final : public ILayer {
public:
    Layer(std::int32_t type, std::vector<KeyRow> keys) : type_(type), keys_(std::move(keys)) {}
    std::int32_t Type() const override { return type_; }
    std::vector<KeyRow>& Keys() override { return keys_; }

private:
    std::int32_t type_;
    std::vector<KeyRow> keys_;
};

// Where a snapshot's live methods go, by the keyboard's device id (UTF-8).
class KeyboardControl {
public:
    // Virtual so a snapshot releasing the last shared_ptr destroys the concrete control correctly.
    virtual ~KeyboardControl() = default;
    virtual void SendDebugCommand(const std::string& deviceId) = 0;
    virtual void SetLedActiveColor(const std::string& deviceId, std::int32_t layerType,
                                   std::int32_t x, std::int32_t y, std::int32_t r, std::int32_t g,
                                   std::int32_t b) = 0;
    virtual void SetLed(const std::string& deviceId, std::int32_t x, std::int32_t y, std::int32_t r,
                        std::int32_t g, std::int32_t b, std::int32_t animationType,
                        std::int32_t animationData) = 0;
    virtual void SimulateKeyPress(const std::string& deviceId, std::int32_t layer, std::int32_t x,
                                  std::int32_t y, const std::u16string& executablePath) = 0;
    virtual void ResetToBootloader(const std::string& deviceId) = 0;
};

// Collected field by field by the producer and moved into Keyboard, which keeps them unchanged
// apart from the vectors exposed by reference.
struct KeyboardFields {
    std::u16string id;
    std::u16string name;
    std::int32_t model = 0;
    std::int32_t firmwareVersion = 0;
    std::vector<std::shared_ptr<ILayer>> layers;
    std::vector<std::u16string> appPaths;
    std::string deviceId;  // the UTF-8 form of id: finds the live keyboard
};

// The control must not be null: every live method calls through it without a check. Because
// control_ is shared, the control lives at least as long as any snapshot that uses it.
class Keyboard final : public IKeyboard {
public:
    Keyboard(KeyboardFields fields, std::shared_ptr<KeyboardControl> control)
        : f_(std::move(fields)), control_(std::move(control)) {}

    std::u16string Id() const override { return f_.id; }
    std::u16string Name() const override { return f_.name; }
    std::int32_t Model() const override { return f_.model; }
    std::int32_t FirmwareVersion() const override { return f_.firmwareVersion; }
    std::vector<std::shared_ptr<ILayer>>& Layers() override { return f_.layers; }
    std::vector<std::u16string>& AppPaths() override { return f_.appPaths; }
    const std::string& DeviceId() const { return f_.deviceId; }

    // Each live method adds only the device id in front of its own arguments; the control decides
    // what the call does.
    void SendDebugCommand() override { control_->SendDebugCommand(f_.deviceId); }
    void SetLedActiveColor(std::int32_t layerType, std::int32_t x, std::int32_t y, std::int32_t r,
                           std::int32_t g, std::int32_t b) override {
        control_->SetLedActiveColor(f_.deviceId, layerType, x, y, r, g, b);
    }
    void SetLed(std::int32_t x, std::int32_t y, std::int32_t r, std::int32_t g, std::int32_t b,
                std::int32_t animationType, std::int32_t animationData) override {
        control_->SetLed(f_.deviceId, x, y, r, g, b, animationType, animationData);
    }
    void SimulateKeyPress(std::int32_t layer, std::int32_t x, std::int32_t y,
                          const std::u16string& executablePath) override {
        control_->SimulateKeyPress(f_.deviceId, layer, x, y, executablePath);
    }
    void ResetToBootloader() override { control_->ResetToBootloader(f_.deviceId); }

private:
    KeyboardFields f_;
    std::shared_ptr<KeyboardControl> control_;
};

}  // namespace MossfeatherDaemon
