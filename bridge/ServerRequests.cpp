// The host's requests: which are answered on the reading thread, the dispatcher and the
// firmware requests.

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <stdexcept>

#include "api/Utf.h"
#include "appservice/BridgeMessages.h"
#include "bridge/Server.h"
#include "bridge/ServerState.h"
#include "platform/Debug.h"

namespace mossfeather::bridge {

namespace md = MossfeatherDaemon;
using platform::AppServiceDeferral;
using platform::AppServiceRequest;

// Reads the message's "method" and returns true only when it equals one of the thirteen names in
// the table. Methods outside it, such as kSimulateKeyPress, kSelectFile and kResetToBootloader,
// give false.
bool AnsweredAtOnce(const ValueSet& message) {
    static constexpr const char16_t* kAtOnce[] = {method::kKeyboards,
                                                  method::kIsFlashing,
                                                  method::kResetFirmwareState,
                                                  method::kRecoverDeviceState,
                                                  method::kFlashingState,
                                                  method::kSendDebugCommand,
                                                  method::kSetLed,
                                                  method::kSetLedActiveColor,
                                                  method::kFirmwareVersion,
                                                  method::kSetCancelUpdate,
                                                  method::kUpdateDevice,
                                                  method::kResetFirmware,
                                                  method::kRecoverDevice};
    const std::u16string m = ReadString(message, u"method");
    return std::any_of(std::begin(kAtOnce), std::end(kAtOnce),
                       [&](const char16_t* name) { return m == name; });
}

namespace {

// The daemon's process, or its object, is not there to answer.
bool DaemonUnreachable(const md::hresult_error& error) {
    // Only these two codes count as the daemon being gone. Any other hresult is the daemon's own
    // refusal, which callers either pass on in words or rethrow.
    return error.code() == md::RPC_S_SERVER_UNAVAILABLE_ || error.code() == md::RPC_E_DISCONNECTED_;
}

// Compares by content, one name at a time. An empty list gives false.
bool OneOf(const std::u16string& m, std::initializer_list<const char16_t*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char16_t* name) { return m == name; });
}

// A user's action: it starts a daemon that was stopped, or that keeps failing.
bool StartsDaemon(const std::u16string& m) {
    // Nine methods count as a user's action here. A kKeyboards listing with "start" true is added
    // by the dispatcher, since it depends on the message and not only on the method.
    return OneOf(m, {method::kSimulateKeyPress, method::kSendDebugCommand, method::kSetLed,
                     method::kSetLedActiveColor, method::kResetToBootloader, method::kUpdateDevice,
                     method::kResetFirmware, method::kRecoverDevice, method::kSelectFile});
}

// What the page reads by itself: answered with the reason while the daemon is gone.
bool IsRead(const std::u16string& m) {
    // These six read state without a user asking. While the session is lost, Answer replies to
    // them with DownReason and never calls the daemon.
    return OneOf(m,
                 {method::kKeyboards, method::kIsFlashing, method::kResetFirmwareState,
                  method::kRecoverDeviceState, method::kFlashingState, method::kFirmwareVersion});
}

}  // namespace

// The order matters. saidStopped is checked first, so a stopped daemon gets the "stopped" text
// even when givenUp is also set. givenUp is read under restartMutex, the lock it is read under
// everywhere in this file.
std::u16string Server::DownReason(State& state, const Session& session) {
    if (session.saidStopped->load()) {
        return u"The daemon was stopped. It is not started again by itself.";
    }
    bool givenUp = false;
    {
        std::lock_guard lock(state.restartMutex);
        givenUp = state.givenUp;
    }
    if (givenUp) {
        return u"The daemon keeps failing, so it is not started again by itself.";
    }
    return u"The daemon has stopped; it is being started again.";
}

namespace {

// The lost daemon waits for a user's action to start it (it is not being started again).
bool WaitsForUser(Server::State& state, const Server::Session& session) {
    // A session that is not lost still has its daemon, so there is nothing for a user's action to
    // start.
    if (!session.lost) {
        return false;
    }
    if (session.saidStopped->load()) {
        return true;
    }
    // When not stopped, the lost daemon waits for the user only when the crash restarts have been
    // given up.
    std::lock_guard lock(state.restartMutex);
    return state.givenUp;
}

}  // namespace

std::u16string Server::BringDaemonBack(const std::shared_ptr<State>& state,
                                       const std::shared_ptr<Session>& down,
                                       const std::u16string& keyboardId) {
    // The deadline is fixed once. Every re-wait in the loop shares the same kUserStartWait in
    // total, rather than each wake restarting the clock.
    const auto deadline = std::chrono::steady_clock::now() + kUserStartWait;
    std::uint64_t seen = 0;
    {
        // The wake count is taken before the activation. A DaemonStarted that arrives between the
        // activation and the first wait then still shows as a change, and is not missed.
        std::lock_guard lock(state->wakeMutex);
        seen = state->wakes;
    }
    try {
        // The bus starts the program for the name; its start arrives as DaemonStarted.
        state->runtime.GetActivationFactory(md::kDaemonClassId);
    } catch (const std::exception& e) {
        return u"The daemon could not be started: " + md::Utf8ToUtf16(e.what());
    }
    // Each pass checks the current session and, when needed, its keyboard; if that fails, it
    // sleeps until the next wake. Example: the daemon comes back after 3 s but never lists
    // keyboardId, so back stays true, and at 10 s the keyboard text is returned.
    for (;;) {
        const auto session = state->CurrentSession();
        // Back means a current session that is neither the one that went down nor lost itself.
        const bool back = session && session != down && !session->lost;
        if (back) {
            try {
                // An empty keyboardId asks only for the daemon. Otherwise the keyboard must also
                // be found through the session's keyboard list.
                if (keyboardId.empty() || session->keyboards->Find(*session->daemon, keyboardId)) {
                    return u"";
                }
            } catch (const std::exception&) {
                // Gone again: its successor, if any, wakes this wait.
            }
        }
        std::unique_lock lock(state->wakeMutex);
        // The predicate makes spurious wakeups harmless: only a changed wake count or the closing
        // flag ends the wait early.
        const bool woken = state->woken.wait_until(
            lock, deadline, [&] { return state->wakes != seen || state->closing; });
        // woken false means the deadline passed. The reply then depends on whether the last pass
        // found the daemon back.
        if (!woken || state->closing) {
            return back ? u"The daemon was started again, but the keyboard is not connected."
                        : u"The daemon was started again, but it did not answer in time.";
        }
        // The new count becomes the baseline, so the next wait needs a further wake.
        seen = state->wakes;
    }
}

// Asks the daemon for its list on every call and skips null entries. Returns nullptr when no
// keyboard has the id.
std::shared_ptr<md::IKeyboard> Server::FindKeyboard(md::IDaemon& daemon, const std::u16string& id) {
    for (auto& keyboard : daemon.Keyboards()) {
        if (keyboard && keyboard->Id() == id) {
            return keyboard;
        }
    }
    return nullptr;
}

// The three firmware methods are routed first because they take their own deferral and run on a
// worker. Everything else is answered here, or deferred when it must first bring the daemon back.
void Server::OnRequestReceived(const std::shared_ptr<State>& state, Args& args) {
    try {
        const AppServiceRequest request = args.Request();
        const ValueSet& message = request.Message();
        const std::u16string m = ReadString(message, u"method");
        if (m == method::kUpdateDevice) {
            HandleUpdateDevice(state, args);
            return;
        }
        if (m == method::kResetFirmware) {
            HandleResetFirmware(state, args);
            return;
        }
        if (m == method::kRecoverDevice) {
            HandleRecoverDevice(state, args);
            return;
        }
        const auto session = state->CurrentSession();
        // A listing the user asked for (the page's start of the daemon) is an action too.
        const bool action = StartsDaemon(m) || (m == method::kKeyboards &&
                                                ReadBoolean(message, u"start").value_or(false));
        // With no session at all, Answer below is reached and returns without replying.
        if (session && action && WaitsForUser(*state, *session)) {
            // The start waits for the daemon and its keyboard: on a worker, so the
            // connection goes on reading.
            AppServiceDeferral deferral = args.GetDeferral();
            const bool posted =
                state->workers.Post([state, request, message, deferral, session]() mutable {
                    try {
                        const auto why =
                            BringDaemonBack(state, session, ReadString(message, u"keyboardId"));
                        // An empty reason means the daemon is back. Answer then uses whatever
                        // session is current, not the captured one.
                        if (why.empty()) {
                            Answer(state, request, message);
                        } else {
                            request.SendResponseAsync(BridgeReply::Failed(why));
                        }
                    } catch (...) {
                        // A failed reply: the connection has gone.
                    }
                    // Completed whether the request was answered, failed or threw.
                    deferral.Complete();
                });
            // Post returned false, so the worker will never run. Completing the deferral here
            // keeps the request from staying open with no answer.
            if (!posted) {
                deferral.Complete();
            }
            return;
        }
        Answer(state, request, message);
    } catch (...) {
        // A failed reply: no reply either.
    }
}

void Server::Answer(const std::shared_ptr<State>& state, const AppServiceRequest& request,
                    const ValueSet& message) {
    const std::u16string m = ReadString(message, u"method");
    try {
        const auto session = state->CurrentSession();
        // No session: nothing is sent.
        if (!session) {
            return;
        }
        auto& daemon = *session->daemon;
        auto& known = *session->keyboards;
        // A throwing SendResponseAsync escapes to the outer catch, so that request gets no reply.
        auto reply = [&](const ValueSet& r) { request.SendResponseAsync(r); };
        // Actions on a lost session that is not waiting for the user fall through to live, which
        // answers them with DownReason.
        if (session->lost && IsRead(m)) {
            reply(BridgeReply::Failed(DownReason(*state, *session)));
            return;
        }

        // A live call on the keyboard with id: the empty reply says it went through. One for
        // an id that no keyboard has, or that did not reach the daemon (its process has
        // gone), is answered as failed, with the reason, never as done; what a daemon that
        // answers refuses is left unanswered, as every failure is.
        auto live = [&](const std::u16string& id, auto call) {
            try {
                // Looks the id up through the session's keyboard list, against this session's
                // daemon.
                auto k = known.Find(daemon, id);
                if (!k) {
                    reply(BridgeReply::Failed(u"No keyboard has the id \"" + id + u"\"."));
                    return;
                }
                call(*k);
            } catch (const md::hresult_error& e) {
                // The keyboard was found but unplugged before the call. This is answered as failed
                // even while the daemon is alive.
                if (e.code() == md::ERROR_DEVICE_NOT_CONNECTED_) {
                    reply(BridgeReply::Failed(md::Utf8ToUtf16(e.what())));  // it left meanwhile
                    return;
                }
                // A live daemon's other refusals are rethrown. The outer catch swallows them,
                // leaving the request unanswered.
                if (!session->lost && !DaemonUnreachable(e)) {
                    throw;
                }
                // Example: the process died mid-call, so the code is RPC_E_DISCONNECTED_. If the
                // session is already marked lost, the reply is DownReason; otherwise it is the
                // error's text.
                reply(BridgeReply::Failed(session->lost ? DownReason(*state, *session)
                                                        : md::Utf8ToUtf16(e.what())));
                return;
            }
            // Reached only when the call returned normally, including a call the lambda skipped.
            reply(BridgeReply::Empty());
        };

        if (m == method::kSimulateKeyPress) {
            platform::DebugOutput("Key press event received");
            const auto path = ReadString(message, u"executablePath");
            const auto layer = ReadInt32(message, u"layer");
            const auto x = ReadInt32(message, u"x");
            const auto y = ReadInt32(message, u"y");
            live(ReadString(message, u"keyboardId"), [&](md::IKeyboard& k) {
                // Any coordinate of -1 skips the call, but live still replies Empty, as if it went
                // through.
                if (layer != -1 && x != -1 && y != -1) {
                    k.SimulateKeyPress(layer, x, y, path);
                }
            });
        } else if (m == method::kKeyboards) {
            // Changes() is read before Keyboards() and handed to Listed together with the list.
            const auto seen = known.Changes();
            auto list = daemon.Keyboards();
            // The reply goes first. If sending throws, Listed is never called.
            reply(BridgeReply::Keyboards(KeyboardList(list)));
            known.Listed(std::move(list), seen);
        } else if (m == method::kIsFlashing) {
            reply(BridgeReply::Result(daemon.IsFlashing()));
        } else if (m == method::kResetFirmwareState) {
            // The state values are sent as unsigned numbers.
            reply(BridgeReply::Result(static_cast<std::uint32_t>(daemon.ResetFirmwareState())));
        } else if (m == method::kRecoverDeviceState) {
            reply(BridgeReply::Result(static_cast<std::uint32_t>(daemon.RecoverDeviceState())));
        } else if (m == method::kFlashingState) {
            reply(BridgeReply::Result(static_cast<std::uint32_t>(daemon.FlashingState())));
        } else if (m == method::kSendDebugCommand) {
            live(ReadString(message, u"keyboardId"),
                 [](md::IKeyboard& k) { k.SendDebugCommand(); });
        } else if (m == method::kSetLed) {
            live(ReadString(message, u"keyboardId"), [&](md::IKeyboard& k) {
                const std::int32_t v[] = {ReadInt32(message, u"x"),
                                          ReadInt32(message, u"y"),
                                          ReadInt32(message, u"r"),
                                          ReadInt32(message, u"g"),
                                          ReadInt32(message, u"b"),
                                          ReadInt32(message, u"animationType"),
                                          ReadInt32(message, u"animationData")};
                // Example: r = -1 means SetLed is not called, yet the reply is Empty. All seven
                // values must differ from -1.
                if (std::find(std::begin(v), std::end(v), -1) == std::end(v)) {
                    k.SetLed(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
                }
            });
        } else if (m == method::kSetLedActiveColor) {
            live(ReadString(message, u"keyboardId"), [&](md::IKeyboard& k) {
                const std::int32_t v[] = {
                    ReadInt32(message, u"layerType"), ReadInt32(message, u"x"),
                    ReadInt32(message, u"y"),         ReadInt32(message, u"r"),
                    ReadInt32(message, u"g"),         ReadInt32(message, u"b")};
                if (std::find(std::begin(v), std::end(v), -1) == std::end(v)) {
                    k.SetLedActiveColor(v[0], v[1], v[2], v[3], v[4], v[5]);
                }
            });
        } else if (m == method::kSelectFile) {
            // Called on whichever thread runs Answer, with no bound here.
            reply(BridgeReply::Result(daemon.SelectFile()));
        } else if (m == method::kFirmwareVersion) {
            // Uses a fresh daemon listing rather than the session's list. An unknown id gets an
            // Empty reply, not a failure.
            if (auto k = FindKeyboard(daemon, ReadString(message, u"keyboardId"))) {
                reply(BridgeReply::Result(static_cast<std::uint32_t>(k->FirmwareVersion())));
            } else {
                reply(BridgeReply::Empty());
            }
        } else if (m == method::kResetToBootloader) {
            live(ReadString(message, u"keyboardId"),
                 [](md::IKeyboard& k) { k.ResetToBootloader(); });
        } else if (m == method::kSetCancelUpdate) {
            // A missing "cancel" reads as true. The reply is always false once the call returns.
            daemon.SetCancelUpdate(ReadBoolean(message, u"cancel", true));
            reply(BridgeReply::Result(false));
        }
        // Any other method: no reply; the connection answers it with a failure status.
    } catch (...) {
        // A failed daemon call or reply: no reply either.
    }
}

namespace {

// The shape the three firmware requests share.
template <class Call>
void HandleFirmware(const std::shared_ptr<Server::State>& state,
                    platform::AppServiceRequestReceivedEventArgs& args, Call call) {
    // On the delivering thread, before anything else.
    AppServiceRequest request = args.Request();
    // Copies of the request and message, so the worker keeps them after delivery ends.
    ValueSet message = request.Message();
    AppServiceDeferral deferral = args.GetDeferral();
    // The session is captured at receipt. A daemon change afterwards does not redirect this
    // request unless a bring-back succeeds.
    auto session = state->CurrentSession();
    // Counted before posting and decremented on both paths. FirmwareRequestsInFlight therefore
    // covers queued and running requests.
    ++state->firmwareInFlight;
    const bool posted =
        state->workers.Post([state, session, request, message, deferral, call]() mutable {
            try {
                // With no session, daemon stays null and the logic_error below ends the request
                // without a reply.
                auto daemon = session ? session->daemon : nullptr;
                // A user's action: a daemon that was stopped, or keeps failing, is started.
                if (session && WaitsForUser(*state, *session) &&
                    Server::BringDaemonBack(state, session, ReadString(message, u"keyboardId"))
                        .empty()) {
                    // After a successful bring-back, the current daemon is called. Otherwise the
                    // captured one is.
                    daemon = state->Daemon();
                }
                if (!daemon) {
                    throw std::logic_error("no daemon");
                }
                const bool result = call(*daemon, message);
                request.SendResponseAsync(BridgeReply::Result(result));
            } catch (const md::hresult_error& e) {
                // A daemon that answers with why the flow cannot run: the page shows it.
                if (!DaemonUnreachable(e)) {
                    request.SendResponseAsync(BridgeReply::Failed(md::Utf8ToUtf16(e.what())));
                }
            } catch (...) {
                // No reply; the deferral is completed all the same.
            }
            // The deferral is completed before the count drops. FirmwareRequestsInFlight reaches
            // zero only once the request is closed.
            deferral.Complete();
            --state->firmwareInFlight;
        });
    // Post returned false, so both the deferral and the count are undone here.
    if (!posted) {
        deferral.Complete();
        --state->firmwareInFlight;
    }
}

}  // namespace

void Server::HandleUpdateDevice(const std::shared_ptr<State>& state, Args& args) {
    HandleFirmware(state, args, [](md::IDaemon& daemon, const ValueSet& m) {
        const auto id = ReadString(m, u"keyboardId");
        const auto config = ReadString(m, u"config");
        // An empty config gives false without calling the daemon, through the && short-circuit.
        return !config.empty() && daemon.UpdateDevice(id, config);
    });
}

void Server::HandleResetFirmware(const std::shared_ptr<State>& state, Args& args) {
    HandleFirmware(state, args, [](md::IDaemon& daemon, const ValueSet& m) {
        const auto id = ReadString(m, u"keyboardId");
        const auto model = ReadString(m, u"model");
        // An empty model gives false without calling the daemon.
        return !model.empty() && daemon.ResetFirmware(id, model);
    });
}

void Server::HandleRecoverDevice(const std::shared_ptr<State>& state, Args& args) {
    HandleFirmware(state, args, [](md::IDaemon& daemon, const ValueSet& m) {
        // Only the model is passed; RecoverDevice takes no keyboard id. An empty model again gives
        // false without a call.
        const auto model = ReadString(m, u"model");
        return !model.empty() && daemon.RecoverDevice(model);
    });
}

}  // namespace mossfeather::bridge
