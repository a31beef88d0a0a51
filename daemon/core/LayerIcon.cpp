#include "daemon/core/LayerIcon.h"

#include <atomic>

namespace mossfeather {

namespace {
std::atomic<LayerIconSink*> currentSink{nullptr};
}  // namespace

LayerIconSink* SetLayerIconSink(LayerIconSink* sink) {
    return currentSink.exchange(sink);
}

void ClearLayerIconSink(LayerIconSink* sink) {
    currentSink.compare_exchange_strong(sink, nullptr);
}

void ShowLayerIcon(int layerType) {
    if (LayerIconSink* sink = currentSink.load()) {
        sink->SetLayerIcon(layerType);
    }
}

}  // namespace mossfeather
