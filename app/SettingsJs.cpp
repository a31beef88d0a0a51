/*
 * Builds the SettingsJs native module. The provider makes one instance per registration that holds
 * a fixed version, names the module and exposes appVersion, which resolves that version as dotted
 * text.
 */
#include "app/SettingsJs.h"

#include <memory>

namespace mossfeather {

PackageVersion CurrentPackageVersion() {
    return {MOSSFEATHER_VERSION_MAJOR, MOSSFEATHER_VERSION_MINOR, MOSSFEATHER_VERSION_BUILD, 0};
}

void SettingsJs::AppVersion(ReactPromise promise) const {
    promise.Resolve(std::to_string(version_.major) + "." + std::to_string(version_.minor) + "." +
                    std::to_string(version_.build) + "." + std::to_string(version_.revision));
}

ModuleProvider SettingsJs::Provider(PackageVersion version) {
    return [version](ReactModuleBuilder& builder) -> std::shared_ptr<void> {
        auto module = std::make_shared<SettingsJs>(version);
        builder.SetName("SettingsJs");
        builder.SetEventEmitterName("RCTDeviceEventEmitter");
        builder.AddMethod("appVersion", [self = module.get()](JSValueArray, ReactPromise p) {
            self->AppVersion(std::move(p));
        });
        return module;
    };
}

}  // namespace mossfeather
