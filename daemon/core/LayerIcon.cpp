#include "daemon/core/LayerIcon.h"

#include "daemon/core/CallSeam.h"

namespace mossfeather {

namespace {
CallSeam<LayerIconSink>& Sink() {
    // Never destroyed: objects with static storage clear themselves from it at exit.
    static auto* const seam = new CallSeam<LayerIconSink>();
    return *seam;
}
}  // namespace

LayerIconSink* SetLayerIconSink(LayerIconSink* sink) {
    return Sink().Exchange(sink);
}

void ClearLayerIconSink(LayerIconSink* sink) {
    Sink().ClearIf(sink);
}

void ShowLayerIcon(int layerType) {
    Sink().Call([layerType](LayerIconSink& sink) { sink.SetLayerIcon(layerType); });
}

}  // namespace mossfeather
