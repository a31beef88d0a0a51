#pragma once

#include "app/ReactHost.h"

namespace mossfeather {

class App;

// The application's own package: its native modules.
class ReactPackageProvider {
public:
    explicit ReactPackageProvider(App& app) : app_(app) {}
    // Adds "SettingsJs", "MossfeatherJs" and "KeyBinderJs", in this order.
    void CreatePackage(IReactPackageBuilder& builder);

private:
    App& app_;
};

}  // namespace mossfeather
