#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/core/KeyboardAction.h"

namespace mossfeather {

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

struct CustomIcon {
    uint64_t id = 0;
    bool operator==(const CustomIcon&) const = default;
};
struct PredefinedIcon {
    uint32_t id = 0;
    bool operator==(const PredefinedIcon&) const = default;
};
using KeyIcon = std::variant<CustomIcon, PredefinedIcon>;

// One key of a layer, held in exactly one grid cell.
struct KeyConfig {
    int32_t width = 0;
    int32_t height = 0;
    std::optional<KeyIcon> icon;
    std::optional<Rgb> inactiveColor;
    std::optional<Rgb> activeColor;
    int32_t orientation = 0;
    std::unique_ptr<KeyboardAction> action;
};

// One layer of a keyboard. Key actions point at `type`, so a layer never moves once
// its keys exist: it is always owned through a unique_ptr and not copyable.
struct LayerConfig {
    LayerConfig() = default;
    LayerConfig(const LayerConfig&) = delete;
    LayerConfig& operator=(const LayerConfig&) = delete;

    int32_t type = 0;
    // rows x 2 grid rows of 8 cells: twice the key matrix's resolution.
    std::vector<std::vector<std::optional<KeyConfig>>> keys;
    std::optional<std::string> executablePath;
};

}  // namespace mossfeather
