/*
 * Registers the package's three native modules; MossfeatherJs receives the whole App, KeyBinderJs
 * only its KeyListeners, and SettingsJs just its default version.
 */
#include "app/ReactPackageProvider.h"

#include "app/App.h"
#include "app/KeyBinderJs.h"
#include "app/MossfeatherJs.h"
#include "app/SettingsJs.h"

namespace mossfeather {

void ReactPackageProvider::CreatePackage(IReactPackageBuilder& builder) {
    builder.AddModule("SettingsJs", SettingsJs::Provider());
    builder.AddModule("MossfeatherJs", MossfeatherJs::Provider(app_));
    builder.AddModule("KeyBinderJs", KeyBinderJs::Provider(app_.KeyListeners));
}

}  // namespace mossfeather
