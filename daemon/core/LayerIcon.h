#pragma once

namespace mossfeather {

// The layer type that stands for "no keyboard connected" on the tray icon.
inline constexpr int kNoKeyboardLayerType = 1000;

// Shows which kind of layer is current (the tray icon). The service installs the real
// one; keyboards only see this interface because core cannot reach the service.
class LayerIconSink {
public:
    virtual void SetLayerIcon(int layerType) = 0;

protected:
    ~LayerIconSink() = default;
};

// Installs sink (nullptr removes it); returns the previous one once no other thread is
// inside it any more.
LayerIconSink* SetLayerIconSink(LayerIconSink* sink);
// Removes sink only if it is the installed one (for a sink that goes away); waits for a
// call into it in progress on another thread.
void ClearLayerIconSink(LayerIconSink* sink);
// Shows layerType on the installed sink; nothing when none is installed.
void ShowLayerIcon(int layerType);

}  // namespace mossfeather
