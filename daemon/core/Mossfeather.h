#pragma once

#include <string>
#include <vector>

namespace mossfeather {

class Keyboard;

// Observer of the device manager. Every notification is called synchronously on the
// raising thread, in registration order, while the raiser holds the observer lock shared:
// an observer may call GetKeyboards and remove observers, but must not add any from inside.
class DeviceChanged {
public:
    // The keyboard has joined the keyboard list.
    virtual void OnKeyboardConnected(Keyboard& keyboard) = 0;
    // A keyboard with firmware newer than supported was found and left unconnected.
    virtual void OnKeyboardVersionNewer(const std::string& name) = 0;
    // The keyboard has left the list; it stays usable until this returns.
    virtual void OnKeyboardDisconnected(Keyboard& keyboard) = 0;
    virtual void OnIsFlashingChanged() = 0;
    virtual void OnResetFirmwareStateChanged() = 0;
    virtual void OnFlashingStateChanged() = 0;
    virtual void OnRecoverDeviceStateChanged() = 0;
    // The keyboard's current layer does not belong to the meeting's application.
    virtual void OnLayerMismatch(int layerType, Keyboard& keyboard) = 0;
    virtual void OnMeetingStarted(int meetingApp) = 0;
    virtual void OnMeetingEnded(int meetingApp) = 0;

protected:
    ~DeviceChanged() = default;
};

// The daemon's central object as the rest of the daemon calls it.
class Mossfeather {
public:
    virtual ~Mossfeather() = default;
    // Appends observer; the same observer may be added more than once.
    virtual void AddDeviceObserver(DeviceChanged* observer) = 0;
    // Removes every entry of observer; an unknown one changes nothing.
    virtual void RemoveDeviceObserver(DeviceChanged* observer) = 0;
    // The connected keyboards in order of connection. They stay owned by the device
    // manager: valid while the caller holds the observer lock shared, or else until
    // their OnKeyboardDisconnected has returned.
    virtual std::vector<Keyboard*> GetKeyboards() = 0;
    // Starts watching for keyboards unless that runs already.
    virtual void StartWatching() = 0;
    virtual void StopWatching() = 0;

    // The firmware flows and their states. The keyboard flows name the keyboard by its
    // device id, taken by value: the keyboard may go while the flow runs.
    virtual bool Flash(std::string deviceId, std::string request) = 0;
    virtual bool ResetFirmware(std::string deviceId, std::string request) = 0;
    virtual bool RecoverDevice(std::string modelName) = 0;
    virtual std::string SelectFile() = 0;
    virtual bool IsFlashing() = 0;
    virtual int GetResetFirmwareState() = 0;
    virtual int GetFlashingState() = 0;
    virtual int GetRecoverDeviceState() = 0;
    virtual void CancelFlashing(bool cancel) = 0;
};

}  // namespace mossfeather
