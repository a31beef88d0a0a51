// The method tables: the activation object, the keyboards object and each Daemon object.

#include <string>
#include <utility>
#include <vector>

#include "api/BusErrors.h"
#include "api/DaemonBusServer.h"
#include "api/DaemonBusServerSlot.h"
#include "api/DbusWire.h"

namespace MossfeatherDaemon::dbus {

namespace {

// Built once from WireKeyboard's sdbus signature, so the registered out signature matches what
// reply << keyboards writes.
const std::string& KeyboardsSignature() {
    static const std::string signature = sdbus::signature_of<std::vector<WireKeyboard>>::str();
    return signature;
}

}  // namespace

void DaemonBusServer::RegisterActivation() {
    activation_ = sdbus::createObject(connection_, kActivationPath);
    auto& object = *activation_;
    // The factory that is fetched is discarded: a lookup that throws becomes the error reply
    // through Answer, and a successful one gets an empty reply.
    Serve(object, kActivationInterface, "GetActivationFactory", "aq", "", Run::Inline,
          [this](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Units id;
              call >> id;
              runtime_.GetActivationFactory(FromUnits(id));
          });
    // Registered directly rather than through Serve, because BeginActivating must count the
    // activation on the loop thread before a worker starts. Without that, a burst of calls could
    // all pass the per-client bound.
    object.registerMethod(kActivationInterface, "ActivateInstance", "aq", "o",
                          [this](sdbus::MethodCall call) {
                              if (!Admit(call)) {
                                  return;
                              }
                              // Captured now: the new slot belongs to this unique name, and
                              // OnNameOwnerChanged matches its departure against it.
                              const std::string client = call.getSender();
                              if (const auto refusal = BeginActivating(client)) {
                                  SendError(call, E_FAIL_, *refusal);
                                  return;
                              }
                              // The refused callback undoes BeginActivating when no worker is
                              // free; otherwise Activate calls EndActivating itself, on success
                              // and on failure.
                              Dispatch(
                                  std::move(call), Run::Worker,
                                  [this, client](sdbus::MethodCall& c, sdbus::MethodReply& reply) {
                                      Activate(client, c, reply);
                                  },
                                  nullptr, [this, client] { EndActivating(client); });
                          });
    object.registerMethod(kStaticsInterface, "Quit", "", "", [this](sdbus::MethodCall call) {
        if (!Admit(call)) {
            return;
        }
        // Answered first: Quit ends the loop that would send the answer.
        try {
            call.createReply().send();
        } catch (const sdbus::Error&) {
        }
        // A failure of Quit can only be logged, because the reply has already been sent.
        try {
            runtime_.GetActivationFactory(kDaemonClassId)->Quit();
        } catch (const std::exception& e) {
            ReportBusError("DaemonBusServer: Quit failed: %s", e.what());
        }
    });
    object.registerSignal(kStaticsInterface, "Exited", "");
    // Stopped is emitted by SayStopped, not by any method here.
    object.registerSignal(kStaticsInterface, "Stopped", "");
    object.finishRegistration();
}

void DaemonBusServer::RegisterKeyboards() {
    keyboards_ = sdbus::createObject(connection_, kKeyboardsPath);
    auto& object = *keyboards_;
    // Each lambda copies the shared_ptr, so control stays alive while any handler or worker call
    // that uses it runs.
    const auto control = control_;
    Serve(object, kKeyboardControlInterface, "SendDebugCommand", "ay", "", Run::Inline,
          [control](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Bytes id;
              call >> id;
              // Device ids cross the bus as byte arrays (ay), and other strings as arrays of
              // 16-bit units (aq).
              control->SendDebugCommand(FromBytes(id));
          });
    Serve(object, kKeyboardControlInterface, "SetLedActiveColor", "ayiiiiii", "", Run::Inline,
          [control](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Bytes id;
              std::int32_t layerType, x, y, r, g, b;
              // The extraction order must follow the signature ayiiiiii: the id, then six int32
              // values (layer type, x, y, r, g, b).
              call >> id >> layerType >> x >> y >> r >> g >> b;
              control->SetLedActiveColor(FromBytes(id), layerType, x, y, r, g, b);
          });
    Serve(object, kKeyboardControlInterface, "SetLed", "ayiiiiiii", "", Run::Inline,
          [control](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Bytes id;
              std::int32_t x, y, r, g, b, type, data;
              // ayiiiiiii carries seven int32 values after the id: x, y, r, g, b, type, data.
              call >> id >> x >> y >> r >> g >> b >> type >> data;
              control->SetLed(FromBytes(id), x, y, r, g, b, type, data);
          });
    // A key action may search a meeting application's window: not on the loop thread.
    Serve(object, kKeyboardControlInterface, "SimulateKeyPress", "ayiiiaq", "", Run::Worker,
          [control](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Bytes id;
              std::int32_t layer, x, y;
              Units path;
              call >> id >> layer >> x >> y >> path;
              control->SimulateKeyPress(FromBytes(id), layer, x, y, FromUnits(path));
          });
    Serve(object, kKeyboardControlInterface, "ResetToBootloader", "ay", "", Run::Worker,
          [control](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Bytes id;
              call >> id;
              control->ResetToBootloader(FromBytes(id));
          });
    object.finishRegistration();
}

void DaemonBusServer::ServeDaemon(Slot& slot) {
    // The first listing may wait for the keyboards' first handshakes: not on the loop thread.
    Serve(slot, "Keyboards", "", KeyboardsSignature(), Run::Worker,
          [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) {
              std::vector<WireKeyboard> keyboards;
              for (const auto& keyboard : d.Keyboards()) {
                  keyboards.push_back(ToWire(*keyboard));
              }
              reply << keyboards;
          });
    // Polls run inline on the loop thread, so they keep answering while a LongCall on the same
    // Daemon occupies a worker.
    Serve(
        slot, "IsFlashing", "", "b", Run::Inline,
        [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) { reply << d.IsFlashing(); });
    Serve(slot, "ResetFirmwareState", "", "i", Run::Inline,
          [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) {
              // Enum results cross the bus as int32 (signature i).
              reply << static_cast<std::int32_t>(d.ResetFirmwareState());
          });
    Serve(slot, "RecoverDeviceState", "", "i", Run::Inline,
          [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) {
              reply << static_cast<std::int32_t>(d.RecoverDeviceState());
          });
    Serve(slot, "FlashingState", "", "i", Run::Inline,
          [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) {
              reply << static_cast<std::int32_t>(d.FlashingState());
          });
    // LongCall puts the Daemon in longCalls_, where Shutdown's SetCancelUpdate reaches it.
    Serve(
        slot, "BuildLumen", "", "b", Run::LongCall,
        [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) { reply << d.BuildLumen(); });
    Serve(slot, "UpdateDevice", "aqaq", "b", Run::LongCall,
          [](IDaemon& d, sdbus::MethodCall& call, sdbus::MethodReply& reply) {
              Units id, configuration;
              call >> id >> configuration;
              reply << d.UpdateDevice(FromUnits(id), FromUnits(configuration));
          });
    Serve(slot, "ResetFirmware", "aqaq", "b", Run::LongCall,
          [](IDaemon& d, sdbus::MethodCall& call, sdbus::MethodReply& reply) {
              Units id, request;
              call >> id >> request;
              reply << d.ResetFirmware(FromUnits(id), FromUnits(request));
          });
    Serve(slot, "RecoverDevice", "aq", "b", Run::LongCall,
          [](IDaemon& d, sdbus::MethodCall& call, sdbus::MethodReply& reply) {
              Units model;
              call >> model;
              reply << d.RecoverDevice(FromUnits(model));
          });
    // SelectFile runs as a LongCall too, so it is counted in longCalls_ with the firmware
    // operations.
    Serve(slot, "SelectFile", "", "aq", Run::LongCall,
          [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) {
              reply << ToUnits(d.SelectFile());
          });
    // Inline, so a client can cancel a flash while that flash's LongCall holds a worker.
    Serve(slot, "SetCancelUpdate", "b", "", Run::Inline,
          [](IDaemon& d, sdbus::MethodCall& call, sdbus::MethodReply&) {
              bool cancel = false;
              call >> cancel;
              d.SetCancelUpdate(cancel);
          });
    // Registered directly: it needs only the slot's path and owning client, not its Daemon, and it
    // still answers after the slot has left slots_.
    slot.object->registerMethod(
        kDaemonInterface, "Release", "", "",
        [this, path = slot.path, client = slot.client](sdbus::MethodCall call) {
            if (!Admit(call)) {
                return;
            }
            // Ownership is by unique bus name, so another connection of the same user is refused
            // as well.
            if (call.getSender() != client) {
                SendError(call,
                          sdbus::Error(kAccessDeniedError,
                                       "Only the client that activated a Daemon releases it"));
                return;
            }
            std::shared_ptr<Slot> released;
            {
                std::lock_guard lock(slotsMutex_);
                // A repeated Release finds no slot and is still answered with success.
                if (const auto it = slots_.find(path); it != slots_.end()) {
                    released = std::move(it->second);
                    slots_.erase(it);
                }
            }
            try {
                // The reply goes out before retirement is queued, so the client does not wait for
                // the Daemon's removal.
                call.createReply().send();
            } catch (const sdbus::Error&) {
            }
            if (released) {
                // Retired on the reaper because a Daemon's removal may wait for a notification in
                // progress, which would otherwise block the loop thread.
                Reap(std::move(released));
            }
        });
}

}  // namespace MossfeatherDaemon::dbus
