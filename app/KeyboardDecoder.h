#pragma once

#include <functional>
#include <optional>
#include <stdexcept>

#include "app/ReactHost.h"
#include "appservice/ValueSet.h"

namespace mossfeather {

// A required value of the keyboard snapshot is missing or of the wrong type, or a list
// claims more items than its record holds. Ends the whole decoding.
class KeyboardDecodeError : public std::runtime_error {
public:
    static constexpr std::int32_t E_NOINTERFACE_ = static_cast<std::int32_t>(0x80004002);
    KeyboardDecodeError() : std::runtime_error("No such interface supported") {}
};

// Turns the bridge's keyboard snapshot into the plain objects the page reads. Lenient at
// the top (a keyboard list without a count is empty, a bad keyboard item is skipped),
// strict inside (a missing or mistyped required value throws KeyboardDecodeError).
namespace KeyboardDecoder {

using Converter = std::function<JSValue(const platform::ValueSet&)>;

// The keyboard array of the reply to "keyboards"; nothing when the reply has no
// "keyboards" record.
std::optional<JSValue> DecodeKeyboards(const platform::ValueSet& reply);
JSValue DecodeIndexedObjects(const platform::ValueSet& set, const Converter& convert);
JSValue DecodeLayer(const platform::ValueSet& layer);
JSValue DecodeKeyRows(const platform::ValueSet& grid);
JSValue DecodeKeyRow(const platform::ValueSet& row);
JSValue DecodeKey(const platform::ValueSet& key);
JSValue DecodeIcon(const platform::Value* value);
JSValue DecodeColor(const platform::Value* value);
JSValue DecodeUInt32Array(const platform::ValueSet& list);
JSValue DecodeAppPaths(const platform::ValueSet& paths);

}  // namespace KeyboardDecoder

}  // namespace mossfeather
