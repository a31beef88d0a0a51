#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "daemon/core/LayerConfig.h"

namespace mossfeather::testing {

// A 2x2 key at a grid cell, with its action type.
struct KeySpec {
    std::size_t row;
    std::size_t column;
    int32_t action;
};

struct Colours {
    std::optional<Rgb> inactive;
    std::optional<Rgb> active;
};

// A lumen layer (4 grid rows of 8 cells) holding these keys, each with these colours.
std::unique_ptr<LayerConfig> Layer(int32_t type, const std::vector<KeySpec>& keys = {},
                                   Colours colours = {});

}  // namespace mossfeather::testing
