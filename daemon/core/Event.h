/*
 * Defines the events a keyboard hands to the daemon. Each concrete event reports its kind through
 * Type(), whose int is the matching EventType value, so a consumer can switch on it and downcast
 * to read the fields. Events travel as unique_ptr into EventReceived::OnEvent, which takes
 * ownership of each one.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/LayerConfig.h"

namespace mossfeather {

// Type() returns these values cast to int, so each event class and its enumerator stay paired one
// to one.
enum class EventType : int {
    GetVersionResponse = 0,
    GetConfigResponse = 1,
    KeyDown = 2,
    LayerSwitched = 3,
    SwitchLayerComboDown = 4,
};

// An event a keyboard sends to the daemon.
class Event {
public:
    virtual ~Event() = default;
    virtual int Type() = 0;
};

class EventGetVersionResponse final : public Event {
public:
    explicit EventGetVersionResponse(uint32_t version) : version(version) {}
    int Type() override { return static_cast<int>(EventType::GetVersionResponse); }
    uint32_t version;
};

class EventGetConfigResponse final : public Event {
public:
    EventGetConfigResponse(std::vector<std::unique_ptr<LayerConfig>> layers, uint8_t currentLayer,
                           std::string locale, std::vector<std::string> appPaths)
        : layers(std::move(layers)),
          currentLayer(currentLayer),
          locale(std::move(locale)),
          appPaths(std::move(appPaths)) {}
    int Type() override { return static_cast<int>(EventType::GetConfigResponse); }

    // The event owns each layer, and the layers go with the vector when a consumer moves it out.
    std::vector<std::unique_ptr<LayerConfig>> layers;
    uint8_t currentLayer;
    std::string locale;
    std::vector<std::string> appPaths;
};

class EventKeyDown final : public Event {
public:
    EventKeyDown(uint8_t layer, uint8_t column, uint8_t row)
        : layer(layer), column(column), row(row) {}
    int Type() override { return static_cast<int>(EventType::KeyDown); }
    uint8_t layer;
    uint8_t column;
    uint8_t row;
};

class EventLayerSwitched final : public Event {
public:
    explicit EventLayerSwitched(uint8_t layer) : layer(layer) {}
    int Type() override { return static_cast<int>(EventType::LayerSwitched); }
    uint8_t layer;
};

// Has no fields: the kind returned by Type() is all the event carries.
class EventSwitchLayerComboDown final : public Event {
public:
    int Type() override { return static_cast<int>(EventType::SwitchLayerComboDown); }
};

// Consumer of decoded events. Nothing is deleted through this interface.
class EventReceived {
public:
    // Takes ownership of the event; the receiver decides how long it lives.
    virtual void OnEvent(std::unique_ptr<Event> event) = 0;

protected:
    ~EventReceived() = default;
};

}  // namespace mossfeather
