// The page channel's JSON bodies as module arguments: any text either fails to parse or
// becomes values whose conversions are defined, or is refused for its depth, and a value
// goes to JSON and back intact.
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/ReactHost.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

void Exercise(const mossfeather::JSValue& value, int depth) {
    (void)value.AsString();
    (void)value.AsInt64();
    (void)value.AsBoolean();
    if (depth > 64)
        return;
    if (const auto* array = value.TryGetArray()) {
        for (const auto& item : *array)
            Exercise(item, depth + 1);
    } else if (const auto* object = value.TryGetObject()) {
        for (const auto& [key, item] : *object)
            Exercise(item, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return 0;
    }
    mossfeather::JSValue value;
    try {
        value = mossfeather::JSValue::FromJson(json);
    } catch (const mossfeather::JSValueDepthError&) {
        return 0;  // refused: nested beyond the bound
    }
    Exercise(value, 0);
    const auto again = mossfeather::JSValue::FromJson(value.ToJson());
    // NaN never comes out of JSON, so equality is exact here.
    FUZZ_CHECK(again == value);
    return 0;
}
