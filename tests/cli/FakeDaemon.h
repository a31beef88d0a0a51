/*
 * Supplies the daemon side of client tests. FakeRuntime checks the class id and returns its single
 * Factory. That factory's ActivateInstance builds a new FakeDaemon on every call, and every daemon
 * writes to the same FakeDaemonLog, so a test reads the whole conversation in call order from one
 * list. "activate" always comes ahead of the entries of the daemon it made. Apart from Keyboards
 * and BuildLumen, the daemon's members are inert: events never fire, states are value-initialised
 * and device operations report failure.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/DaemonApi.h"
#include "api/Snapshot.h"
#include "api/Utf.h"

namespace mossfeather::testing {

// A daemon of a test: fixed keyboard snapshots, a scripted build result, and a log of
// the calls a client makes ("activate", "keyboards", "build",
// "simulate kb-1 0 1 2 /path", "reset kb-1").
class FakeDaemonLog final : public MossfeatherDaemon::KeyboardControl {
public:
    // Entries are appended under the mutex, so calls from several threads land as whole strings,
    // in the order the lock was taken.
    void Add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy taken under the lock, so a test can inspect it while other threads keep
    // adding; mutex_ is mutable so this const method can lock it.
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    void SendDebugCommand(const std::string& id) override { Add("debug " + id); }
    // Only the id is recorded; the six colour values are dropped, so calls with different colours
    // leave identical entries.
    void SetLedActiveColor(const std::string& id, std::int32_t, std::int32_t, std::int32_t,
                           std::int32_t, std::int32_t, std::int32_t) override {
        Add("active colour " + id);
    }
    void SetLed(const std::string& id, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                std::int32_t, std::int32_t, std::int32_t) override {
        Add("led " + id);
    }
    void SimulateKeyPress(const std::string& id, std::int32_t layer, std::int32_t x, std::int32_t y,
                          const std::u16string& path) override {
        // Numbers are written in decimal with single spaces between fields, and the UTF-16 path is
        // converted to UTF-8 so the whole entry is a plain std::string.
        Add("simulate " + id + " " + std::to_string(layer) + " " + std::to_string(x) + " " +
            std::to_string(y) + " " + MossfeatherDaemon::Utf16ToUtf8(path));
    }
    void ResetToBootloader(const std::string& id) override { Add("reset " + id); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A daemon whose only observable behaviour is the two calls it logs; every other member returns a
// fixed answer without touching the log.
class FakeDaemon final : public MossfeatherDaemon::IDaemon {
public:
    using KeyboardList = std::vector<std::shared_ptr<MossfeatherDaemon::IKeyboard>>;
    FakeDaemon(std::shared_ptr<FakeDaemonLog> log, KeyboardList keyboards, bool buildResult)
        : log_(std::move(log)), keyboards_(std::move(keyboards)), buildResult_(buildResult) {}

    // Each call logs and returns a copy of the vector; the elements are shared pointers, so every
    // caller sees the same keyboard objects.
    KeyboardList Keyboards() override {
        log_->Add("keyboards");
        return keyboards_;
    }
    // The result is fixed at construction, and "build" is logged whether it reports success or
    // failure.
    bool BuildLumen() override {
        log_->Add("build");
        return buildResult_;
    }

    bool IsFlashing() override { return false; }
    MossfeatherDaemon::ResetFirmwareState ResetFirmwareState() override { return {}; }
    MossfeatherDaemon::RecoverDeviceState RecoverDeviceState() override { return {}; }
    MossfeatherDaemon::FlashingState FlashingState() override { return {}; }
    // Subscriptions drop the handler and return token 0 for every event, so no handler is ever
    // called and removing any token does nothing.
    MossfeatherDaemon::EventToken KeyboardConnected(
        MossfeatherDaemon::TypedEventHandler<std::shared_ptr<MossfeatherDaemon::IKeyboard>>)
        override {
        return 0;
    }
    void KeyboardConnected(MossfeatherDaemon::EventToken) override {}
    MossfeatherDaemon::EventToken KeyboardDisconnected(
        MossfeatherDaemon::TypedEventHandler<std::shared_ptr<MossfeatherDaemon::IKeyboard>>)
        override {
        return 0;
    }
    void KeyboardDisconnected(MossfeatherDaemon::EventToken) override {}
    MossfeatherDaemon::EventToken KeyboardVersionNewer(
        MossfeatherDaemon::TypedEventHandler<std::u16string>) override {
        return 0;
    }
    void KeyboardVersionNewer(MossfeatherDaemon::EventToken) override {}
    MossfeatherDaemon::EventToken IsFlashingChanged(
        MossfeatherDaemon::TypedEventHandler<bool>) override {
        return 0;
    }
    void IsFlashingChanged(MossfeatherDaemon::EventToken) override {}
    MossfeatherDaemon::EventToken ResetFirmwareStateChanged(
        MossfeatherDaemon::TypedEventHandler<MossfeatherDaemon::ResetFirmwareState>) override {
        return 0;
    }
    void ResetFirmwareStateChanged(MossfeatherDaemon::EventToken) override {}
    MossfeatherDaemon::EventToken RecoverDeviceStateChanged(
        MossfeatherDaemon::TypedEventHandler<MossfeatherDaemon::RecoverDeviceState>) override {
        return 0;
    }
    void RecoverDeviceStateChanged(MossfeatherDaemon::EventToken) override {}
    MossfeatherDaemon::EventToken FlashingStateChanged(
        MossfeatherDaemon::TypedEventHandler<MossfeatherDaemon::FlashingState>) override {
        return 0;
    }
    void FlashingStateChanged(MossfeatherDaemon::EventToken) override {}
    MossfeatherDaemon::EventToken ReservedChanged(
        MossfeatherDaemon::TypedEventHandler<bool>) override {
        return 0;
    }
    void ReservedChanged(MossfeatherDaemon::EventToken) override {}
    // Device operations return false without logging, SelectFile returns an empty string and the
    // cancel flag is ignored.
    bool UpdateDevice(const std::u16string&, const std::u16string&) override { return false; }
    bool ResetFirmware(const std::u16string&, const std::u16string&) override { return false; }
    bool RecoverDevice(const std::u16string&) override { return false; }
    std::u16string SelectFile() override { return {}; }
    void SetCancelUpdate(bool) override {}

private:
    std::shared_ptr<FakeDaemonLog> log_;
    KeyboardList keyboards_;
    bool buildResult_;
};

// Hands out the fake daemon for its class id, and fails like the real server for others.
class FakeRuntime final : public MossfeatherDaemon::IActivationRuntime {
public:
    // The factory is made once here, so every successful GetActivationFactory returns the same
    // object.
    FakeRuntime(std::shared_ptr<FakeDaemonLog> log, FakeDaemon::KeyboardList keyboards,
                bool buildResult)
        : factory_(std::make_shared<Factory>(std::move(log), std::move(keyboards), buildResult)) {}

    std::shared_ptr<MossfeatherDaemon::IDaemonFactory> GetActivationFactory(
        const std::u16string& classId) override {
        // Any other id throws hresult_error with CLASS_E_CLASSNOTAVAILABLE_ and the id in UTF-8 as
        // its text; the failed lookup is not logged.
        if (classId != MossfeatherDaemon::kDaemonClassId) {
            throw MossfeatherDaemon::hresult_error(MossfeatherDaemon::CLASS_E_CLASSNOTAVAILABLE_,
                                                   MossfeatherDaemon::Utf16ToUtf8(classId));
        }
        return factory_;
    }

private:
    class Factory final : public MossfeatherDaemon::IDaemonFactory {
    public:
        Factory(std::shared_ptr<FakeDaemonLog> log, FakeDaemon::KeyboardList keyboards,
                bool buildResult)
            : log_(std::move(log)), keyboards_(std::move(keyboards)), buildResult_(buildResult) {}
        // "activate" is logged before the daemon is built; each call yields a distinct daemon with
        // its own copy of the keyboard list but the same log.
        std::shared_ptr<MossfeatherDaemon::IDaemon> ActivateInstance() override {
            log_->Add("activate");
            return std::make_shared<FakeDaemon>(log_, keyboards_, buildResult_);
        }
        // The exit handler is dropped and token 0 returned; Quit does nothing, so activation keeps
        // working after it.
        MossfeatherDaemon::EventToken Exited(MossfeatherDaemon::ExitedHandler) override {
            return 0;
        }
        void Exited(MossfeatherDaemon::EventToken) override {}
        void Quit() override {}

    private:
        std::shared_ptr<FakeDaemonLog> log_;
        FakeDaemon::KeyboardList keyboards_;
        bool buildResult_;
    };
    std::shared_ptr<Factory> factory_;
};

}  // namespace mossfeather::testing
