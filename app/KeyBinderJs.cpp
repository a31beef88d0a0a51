/*
 * Module that feeds page key presses to JavaScript. It joins the shared listener list when
 * initialized and leaves it when destroyed.
 */
#include "app/KeyBinderJs.h"

namespace mossfeather {

KeyBinderJs::~KeyBinderJs() {
    // Remove waits for a delivery in progress on another thread, so no call reaches a destroyed
    // module.
    listeners_.Remove(this);
}

void KeyBinderJs::Initialize() {
    listeners_.Add(this);
}

void KeyBinderJs::OnKeyDown(int usage) {
    // A press that arrives before the event function is bound is dropped.
    if (keyDown_) {
        keyDown_(usage);
    }
}

ModuleProvider KeyBinderJs::Provider(KeyListenerList& listeners) {
    // Captures listeners by reference: the list must outlive every module this provider creates.
    return [&listeners](ReactModuleBuilder& builder) -> std::shared_ptr<void> {
        auto module = std::make_shared<KeyBinderJs>(listeners);
        KeyBinderJs* self = module.get();
        builder.SetName("KeyBinderJs");
        builder.SetEventEmitterName("RCTDeviceEventEmitter");
        // The event function is bound before the module becomes a listener.
        builder.AddEvent("keyDown", [self](EventEmitterFn emit) {
            self->keyDown_ = [emit = std::move(emit)](int usage) { emit({JSValue(usage)}); };
        });
        builder.AddInitializer([self] { self->Initialize(); });
        return module;
    };
}

}  // namespace mossfeather
