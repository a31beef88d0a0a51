/*
 * Builds a test layer as a 4 by 8 grid of default cells and fills the given cells with 2x2 keys
 * that share the same colours.
 */
#include "tests/support/LayerBuilder.h"

namespace mossfeather::testing {

std::unique_ptr<LayerConfig> Layer(int32_t type, const std::vector<KeySpec>& keys,
                                   Colours colours) {
    auto layer = std::make_unique<LayerConfig>();
    layer->type = type;
    layer->keys.resize(4);
    for (auto& row : layer->keys) {
        row.resize(8);
    }
    for (const KeySpec& spec : keys) {
        KeyConfig key;
        key.width = 2;
        key.height = 2;
        key.inactiveColor = colours.inactive;
        key.activeColor = colours.active;
        // The action gets no arguments and the layer's type; a later spec for the same cell
        // replaces an earlier one.
        key.action = KeyboardActionMacrosWindows::Create(spec.action, {}, layer->type);
        layer->keys[spec.row][spec.column] = std::move(key);
    }
    return layer;
}

}  // namespace mossfeather::testing
