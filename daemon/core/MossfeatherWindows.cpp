/*
 * Manages the keyboards that device watchers report. Each report starts a counted connection
 * action that opens the keyboard's serial port and runs the handshake in a coroutine on the
 * scheduler. On success the action adds a Keyboard and notifies observers. connecting_,
 * keyboards_, relinks_ and observers_ are changed only under observerLock held exclusively, and
 * observers are notified while it is held shared; a separate delivery mutex lets an observer
 * remove itself from inside a notification. EndAction ends every action and schedules retries,
 * with growing pauses, for a keyboard whose link was lost. The destructor waits for the action
 * count to reach zero before destroying keyboards.
 */
#include "daemon/core/MossfeatherWindows.h"

#include <algorithm>
#include <coroutine>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "daemon/core/KeyboardConnectionSerialWindows.h"
#include "platform/Debug.h"
#include "platform/SerialPort.h"
#include "platform/Settings.h"
#include "platform/ThreadPool.h"

namespace mossfeather {

namespace {

// Converts a time point to a nanosecond count since its clock's epoch, so a pending-name entry
// stores a plain integer.
std::int64_t Nanoseconds(platform::TimePoint time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Moves the awaiting coroutine to a worker of executor. co_await yields false, without
// suspending, when the executor refuses the work.
class ResumeOn {
public:
    explicit ResumeOn(platform::Executor& executor) : executor_(executor) {}
    bool await_ready() const noexcept { return false; }
    // Returning true keeps the coroutine suspended until the posted work resumes it; returning
    // false resumes it at once on this thread, and await_resume then reports false.
    bool await_suspend(std::coroutine_handle<> handle) {
        // Set first: once posted, the coroutine may resume before Post returns.
        posted_ = true;
        if (executor_.Post([handle] { handle.resume(); })) {
            return true;
        }
        // Reset only on refusal, when no worker can have resumed the coroutine.
        posted_ = false;
        return false;
    }
    bool await_resume() const noexcept { return posted_; }

private:
    platform::Executor& executor_;
    bool posted_ = false;
};

// Guards the factory that Instance uses to build the meeting status handler.
std::mutex instanceFactoryMutex;
// Guards the creation and destruction of the process-wide object.
std::mutex instanceMutex;

// Function-local static, built on first use.
std::unique_ptr<MossfeatherWindows>& InstanceObject() {
    static std::unique_ptr<MossfeatherWindows> instance;
    return instance;
}

MeetingStatusHandlerFactory& InstanceFactory() {
    static MeetingStatusHandlerFactory factory;
    return factory;
}

}  // namespace

// --- pending names ---

void PendingKeyboardNames::Store(const std::string& deviceId, std::string name,
                                 platform::TimePoint now) {
    // A second Store for the same device replaces its name and restarts its lifetime.
    entries_[deviceId] = Entry{Nanoseconds(now), std::move(name)};
}

std::optional<std::string> PendingKeyboardNames::Lookup(const std::string& deviceId,
                                                        platform::TimePoint now) {
    const auto it = entries_.find(deviceId);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(kLifetime).count();
    // An entry is returned while it is younger than kLifetime; if kLifetime were 30 s, an entry
    // stored at 10 s would be returned at 39 s and erased on a lookup at 40 s.
    if (Nanoseconds(now) - it->second.storedAt < lifetime) {
        return it->second.name;
    }
    // Expired entries are removed only when looked up; otherwise they stay in the map until Clear.
    entries_.erase(it);
    return std::nullopt;
}

// --- stand-ins ---

MeetingStatusHandlerStandIn::MeetingStatusHandlerStandIn(MossfeatherWindows& core) {
    core.AddDeviceObserver(this);
}

// --- the object ---

// One connection action: counted from its Added event to its end, when it also forgets
// its device's connecting record unless a removal or a newer Added has taken it.
class MossfeatherWindows::Action {
public:
    // The destructor calls EndAction, which decrements actions_, so whoever creates an Action must
    // already have counted it; OnAdded does so before starting the coroutine.
    Action(MossfeatherWindows& owner, std::string id, std::uint64_t ticket)
        : owner_(owner), id_(std::move(id)), ticket_(ticket) {}
    ~Action() { owner_.EndAction(id_, ticket_); }
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

private:
    MossfeatherWindows& owner_;
    const std::string id_;
    const std::uint64_t ticket_;
};

// Delegates with every service left at its default.
MossfeatherWindows::MossfeatherWindows() : MossfeatherWindows(Services{}) {}

// Each service left empty in services falls back to the process default: a new device platform,
// the default thread pool, a steady clock, the configured vendor id and the current application
// data.
MossfeatherWindows::MossfeatherWindows(Services services)
    : devices_(services.devices
                   ? std::move(services.devices)
                   : std::shared_ptr<platform::DevicePlatform>(platform::CreateDevicePlatform())),
      scheduler_(services.scheduler ? *services.scheduler : platform::ThreadPool::Default()),
      clock_(services.clock ? *services.clock : []() -> const platform::Clock& {
          // A function-local static, so a defaulted clock_ reference stays valid after the
          // constructor returns.
          static const platform::SteadyClock steady;
          return steady;
      }()),
      vendorId_(services.vendorId.value_or(settings::UsbVendorId())),
      writeStallLimit_(services.writeStallLimit),
      handOver_(std::move(services.handOver)),
      firstLookBound_(services.firstLookBound),
      colorConfig_(KeyboardColorConfig::Load(services.appData ? *services.appData
                                                              : platform::AppData::Current())) {
    // Runs in the body, after every member initializer, so the handler the factory builds from
    // this object can already call into it, for example AddDeviceObserver.
    const MeetingStatusHandlerFactory factory =
        services.meetingStatusHandler
            ? std::move(services.meetingStatusHandler)
            : MakeMeetingStatusHandlerFactory<MeetingStatusHandlerStandIn>();
    meetingStatusHandler_ = factory(*this);
    SetUpFlashing(services);
}

MossfeatherWindows::~MossfeatherWindows() {
    // 1. No watcher callback runs or will run.
    StopWatchers();

    // 2. Cancel the handshakes in progress and wait for every connection action to end.
    std::vector<std::shared_ptr<KeyboardProtocol>> cancelled;
    {
        std::unique_lock lock(observerLock);
        // Set under the exclusive lock, where OnAdded, AttachProtocol, FinishConnecting and
        // OnLinkLost check it, so nothing new starts or is announced from here on.
        stopping_ = true;
        for (auto& [id, connecting] : connecting_) {
            if (connecting.protocol) {
                // Moved out so that CancelConnect runs after observerLock is released; a cancelled
                // handshake ends with status 2 and its coroutine reaches FinishConnecting, which
                // takes that lock.
                cancelled.push_back(std::move(connecting.protocol));
            }
        }
        connecting_.clear();
    }
    for (const auto& protocol : cancelled) {
        protocol->CancelConnect();
    }
    cancelled.clear();
    {
        std::unique_lock lock(actionsMutex_);
        actionsClosed_ = true;  // a link lost from now on starts nothing
        // Waits until every Action, link-lost task and relink timer task has called EndAction;
        // without this wait those tasks would run on a destroyed object.
        actionsEnded_.wait(lock, [this] { return actions_ == 0; });
    }

    // 3. Take the keyboards out, then destroy them with no lock held.
    std::vector<KeyboardEntry> keyboards;
    {
        std::unique_lock lock(observerLock);
        // Swapped out under the lock so that GetKeyboards returns an empty list from here on,
        // while each Keyboard's destructor runs with no lock held.
        keyboards.swap(keyboards_);
        pendingKeyboardNames_.Clear();
    }
    keyboards.clear();

    // 4. The meeting status handler, which keyboards may have called until now.
    meetingStatusHandler_.reset();
}

// Creates the process-wide object on first call, using the factory set by
// SetInstanceMeetingStatusHandler; a factory set later affects only an object created after
// DestroyInstance.
MossfeatherWindows& MossfeatherWindows::Instance() {
    std::lock_guard lock(instanceMutex);
    std::unique_ptr<MossfeatherWindows>& instance = InstanceObject();
    if (!instance) {
        Services services;
        {
            // The factory mutex is taken inside instanceMutex, and SetInstanceMeetingStatusHandler
            // takes only the factory mutex, so the two locks are never taken in the opposite
            // order.
            std::lock_guard factoryLock(instanceFactoryMutex);
            services.meetingStatusHandler = InstanceFactory();
        }
        instance = std::make_unique<MossfeatherWindows>(std::move(services));
    }
    return *instance;
}

void MossfeatherWindows::DestroyInstance() {
    // The object is moved out under the lock and destroyed when instance leaves scope, after
    // instanceMutex is released, so its waiting destructor does not hold that mutex.
    std::unique_ptr<MossfeatherWindows> instance;
    {
        std::lock_guard lock(instanceMutex);
        instance = std::move(InstanceObject());
    }
}

void MossfeatherWindows::SetInstanceMeetingStatusHandler(MeetingStatusHandlerFactory factory) {
    std::lock_guard lock(instanceFactoryMutex);
    InstanceFactory() = std::move(factory);
}

void MossfeatherWindows::AddDeviceObserver(DeviceChanged* observer) {
    std::unique_lock lock(observerLock);
    // A retired observer's memory may now hold this new one: its entries go first.
    EraseRetiredObservers();
    // Duplicates are kept, so an observer added twice is notified twice.
    observers_.push_back(observer);
}

void MossfeatherWindows::RemoveDeviceObserver(DeviceChanged* observer) {
    // A count above zero means this thread is inside a notification that holds observerLock
    // shared.
    if (observerLock.SharedHoldsOfThisThread() > 0) {
        // Inside a notification: the exclusive lock would wait for this very thread.
        std::unique_lock lock(deliveryMutex_);
        // Retired, not erased: observers_ must not change while a notification iterates it.
        // ForEachObserver skips retired entries, and the next holder of the exclusive lock erases
        // them.
        retired_.push_back(observer);
        const auto self = std::this_thread::get_id();
        // Waits until no other thread is still inside this observer, so the caller may destroy it
        // once this returns; this thread's own delivery is excluded, or the wait would never end.
        deliveryEnded_.wait(lock, [&] {
            return std::none_of(deliveries_.begin(), deliveries_.end(), [&](const Delivery& d) {
                return d.observer == observer && d.thread != self;
            });
        });
        return;
    }
    // Outside a notification, the exclusive lock waits for every running notification to end, and
    // then every entry of the observer is erased.
    std::unique_lock lock(observerLock);
    EraseRetiredObservers();
    std::erase(observers_, observer);
}

// Called only with observerLock held exclusively, the one time observers_ may change.
void MossfeatherWindows::EraseRetiredObservers() {
    std::lock_guard lock(deliveryMutex_);
    for (DeviceChanged* retired : retired_) {
        std::erase(observers_, retired);
    }
    retired_.clear();
}

// Callers hold observerLock shared.
void MossfeatherWindows::ForEachObserver(const std::function<void(DeviceChanged&)>& notification) {
    const auto self = std::this_thread::get_id();
    // observers_ does not change while observerLock is held shared.
    for (DeviceChanged* observer : observers_) {
        {
            std::lock_guard lock(deliveryMutex_);
            if (std::find(retired_.begin(), retired_.end(), observer) != retired_.end()) {
                continue;
            }
            // Recorded before the call, so that a RemoveDeviceObserver on another thread waits for
            // this delivery to end.
            deliveries_.push_back({observer, self});
        }
        // The record is removed in a destructor, so it is removed even when the notification
        // throws.
        struct EndDelivery {
            MossfeatherWindows& owner;
            DeviceChanged* observer;
            std::thread::id thread;
            ~EndDelivery() {
                {
                    std::lock_guard lock(owner.deliveryMutex_);
                    const auto it = std::find_if(
                        owner.deliveries_.begin(), owner.deliveries_.end(), [&](const Delivery& d) {
                            return d.observer == observer && d.thread == thread;
                        });
                    if (it != owner.deliveries_.end()) {
                        owner.deliveries_.erase(it);
                    }
                }
                // Notified after deliveryMutex_ is released; this wakes any RemoveDeviceObserver
                // that is waiting on this observer.
                owner.deliveryEnded_.notify_all();
            }
        } end{*this, observer, self};
        notification(*observer);
    }
}

// Copied under the shared lock, in connection order, because FinishConnecting appends each new
// keyboard.
std::vector<Keyboard*> MossfeatherWindows::GetKeyboards() {
    std::shared_lock lock(observerLock);
    std::vector<Keyboard*> keyboards;
    keyboards.reserve(keyboards_.size());
    for (const auto& entry : keyboards_) {
        keyboards.push_back(entry.keyboard.get());
    }
    return keyboards;
}

// Starts one watcher per known product id and skips ids that have one already, so a repeated call
// only adds the missing watchers.
void MossfeatherWindows::StartWatching() {
    std::lock_guard lock(watcherMutex);
    for (const std::uint16_t productId : KeyboardProductIds) {
        const bool running = std::any_of(watchers_.begin(), watchers_.end(),
                                         [&](const auto& r) { return r->productId == productId; });
        if (running) {
            continue;
        }
        auto record = std::make_unique<WatcherRecord>(
            WatcherRecord{this, devices_->CreateKeyboardWatcher(vendorId_, productId), productId});
        {
            // watchStarted_ is set only by the first watcher ever started, so WaitForFirstLook's
            // bound counts from then; each started watcher adds one pending enumeration.
            std::lock_guard firstLook(firstLookMutex_);
            if (!watchStarted_) {
                watchStarted_ = std::chrono::steady_clock::now();
            }
            ++enumerationsPending_;
        }
        const auto enumerated = [this] {
            {
                std::lock_guard firstLook(firstLookMutex_);
                --enumerationsPending_;
            }
            firstLookEnded_.notify_all();
        };
        try {
            record->watcher->Start({
                .added = [this, productId](
                             const platform::DeviceInfo& device) { OnAdded(device, productId); },
                .removed = [this](const std::string& id) { OnDeviceRemoved(id); },
                .updated = [this](const std::string& id) { OnDeviceUpdated(id); },
                .enumerationCompleted = enumerated,
            });
        } catch (...) {
            // Gives the pending count back when Start throws, then rethrows; the record is not
            // kept, so a later StartWatching tries that product id again.
            enumerated();
            throw;
        }
        // Kept only after Start has succeeded.
        watchers_.push_back(std::move(record));
    }
}

// Blocks until every started watcher has finished enumerating and every device found during
// enumeration has ended its connection action, or until firstLookBound_ after the first start,
// whichever comes first; returns at once if nothing was ever started.
void MossfeatherWindows::WaitForFirstLook() {
    std::unique_lock lock(firstLookMutex_);
    if (!watchStarted_) {
        return;
    }
    firstLookEnded_.wait_until(lock, *watchStarted_ + firstLookBound_, [this] {
        // firstLookTickets_ holds the tickets of devices added during enumeration; EndAction
        // removes each one when its action ends, connected or not.
        return enumerationsPending_ <= 0 && firstLookTickets_.empty();
    });
}

void MossfeatherWindows::StopWatching() {
    std::lock_guard lock(watcherMutex);
    for (const auto& record : watchers_) {
        record->watcher->Stop();
    }
    watchers_.clear();
}

// Same as StopWatching, but a failing Stop is logged and the loop goes on, so every watcher gets
// its Stop call and the destructor does not throw from here.
void MossfeatherWindows::StopWatchers() {
    std::lock_guard lock(watcherMutex);
    for (const auto& record : watchers_) {
        try {
            record->watcher->Stop();
        } catch (const std::exception& e) {
            platform::DebugPrintf("Stopping a device watcher failed: %s\n", e.what());
        }
    }
    watchers_.clear();
}

// Shared lock: notifications may run alongside each other and alongside GetKeyboards, but never
// while the lists change.
void MossfeatherWindows::NotifyObservers(const std::function<void(DeviceChanged&)>& notification) {
    std::shared_lock lock(observerLock);
    ForEachObserver(notification);
}

// FinishConnecting uses a stored name in place of the device's own name if it is still within its
// lifetime.
void MossfeatherWindows::StorePendingKeyboardName(const std::string& deviceId, std::string name) {
    std::unique_lock lock(observerLock);
    pendingKeyboardNames_.Store(deviceId, std::move(name), clock_.Now());
}

// Linear search by device id; callers hold observerLock.
std::vector<MossfeatherWindows::KeyboardEntry>::iterator MossfeatherWindows::FindKeyboard(
    const std::string& id) {
    return std::find_if(keyboards_.begin(), keyboards_.end(), [&](const KeyboardEntry& entry) {
        return entry.keyboard->DeviceId() == id;
    });
}

// Registers the device in connecting_ with a fresh ticket and counts the action under the lock,
// then starts the coroutine. relinking is true only for the retries that EndAction schedules.
void MossfeatherWindows::OnAdded(const platform::DeviceInfo& device, std::uint16_t productId,
                                 bool relinking) {
    std::uint64_t ticket = 0;
    std::optional<platform::DeviceNode> expected;
    {
        std::unique_lock lock(observerLock);
        // A device connecting or connected already is not connected twice.
        if (stopping_ || connecting_.contains(device.id) ||
            FindKeyboard(device.id) != keyboards_.end()) {
            return;
        }
        // Connecting again after a lost link: only to the port node it had. A device added
        // anew went through its removal, which ended the relink.
        if (const auto relink = relinks_.find(device.id); relink != relinks_.end()) {
            // Set only for a relink; OpenFreePort then accepts only the port node the keyboard
            // had.
            expected = relink->second.node;
        } else if (relinking) {
            return;  // removed since: its adding again connects it
        }
        // The ticket identifies this one attempt; later steps compare it with connecting_ to tell
        // whether the attempt was removed or superseded.
        ticket = nextTicket_++;
        connecting_.emplace(device.id, Connecting{ticket, nullptr});
        {
            // A device reported before its watcher's enumeration ended is part of the first
            // look (any watcher's, which at most makes that look include a few more).
            std::lock_guard firstLook(firstLookMutex_);
            if (enumerationsPending_ > 0) {
                firstLookTickets_.push_back(ticket);
            }
        }
        std::lock_guard actions(actionsMutex_);
        // Counted under observerLock, so the destructor, once it has set stopping_ under that
        // lock, waits for every action that passed the check above.
        ++actions_;
    }
    // Runs outside the lock; the coroutine's Action takes over the count just taken.
    OnDeviceAdded(this, device, productId, ticket, expected);
}

// A detached coroutine that takes its arguments by value, since it outlives the watcher's
// callback. Action is its first local, so EndAction runs on every exit, including the throw below.
FireAndForget MossfeatherWindows::OnDeviceAdded(MossfeatherWindows* owner,
                                                platform::DeviceInfo device,
                                                std::uint16_t productId, std::uint64_t ticket,
                                                std::optional<platform::DeviceNode> expected) {
    const Action action(*owner, device.id, ticket);
    // Finding the port may wait for it to appear: not on the watcher's thread.
    if (!co_await ResumeOn(owner->scheduler_)) {
        co_return;
    }
    const auto* known = std::find(KeyboardProductIds.begin(), KeyboardProductIds.end(), productId);
    if (known == KeyboardProductIds.end()) {
        platform::DebugPrintf("Unknown pid%u\n", static_cast<unsigned>(productId));
        co_return;
    }
    // The model is the product id's index in KeyboardProductIds; FinishConnecting maps it back
    // with KeyboardProductIds[model].
    const int model = static_cast<int>(known - KeyboardProductIds.begin());

    platform::DeviceNode node;
    bool otherNode = false;
    std::unique_ptr<platform::SerialPort> port = owner->OpenFreePort(
        device.id, ticket, owner->devices_->FindSerialPorts(device.id, owner->vendorId_, productId),
        expected, &node, &otherNode);
    // Every candidate belongs to another device now, so the relink ends here; the device connects
    // again only when it is added anew.
    if (!port && otherNode) {
        owner->GiveUpRelink(device.id);
        co_return;
    }
    if (!port) {
        throw std::invalid_argument("Could not get serial device");
    }
    auto connection =
        std::make_unique<KeyboardConnectionSerialWindows>(std::move(port), owner->scheduler_);
    connection->StartReading();
    const auto protocol =
        std::make_shared<KeyboardProtocol>(std::move(connection), model, owner->scheduler_);
    // Publishes the protocol so that OnDeviceRemoved and the destructor can cancel its handshake;
    // false when the attempt was removed or superseded meanwhile.
    if (!owner->AttachProtocol(device.id, ticket, protocol)) {
        co_return;
    }
    // Resumes on a worker of the scheduler, never on the serial read thread.
    KeyboardValidationResult result = co_await ConnectAwaiter(*protocol, owner->scheduler_);
    owner->FinishConnecting(device, ticket, model, std::move(result), node);
}

// Tries every candidate in up to kBusyPortTries rounds, pausing kBusyPortPause between rounds
// while the attempt is still current. On success node receives the opened port's node; otherNode
// is set when every candidate reported another device.
std::unique_ptr<platform::SerialPort> MossfeatherWindows::OpenFreePort(
    const std::string& id, std::uint64_t ticket,
    const std::vector<platform::DeviceInfo>& candidates,
    const std::optional<platform::DeviceNode>& expected, platform::DeviceNode* node,
    bool* otherNode) {
    *otherNode = false;
    for (int attempt = 1;; ++attempt) {
        // The keyboard's own port first; each is opened exclusively, so a port in use by
        // another keyboard is skipped.
        bool others = !candidates.empty();
        for (const auto& candidate : candidates) {
            bool other = false;
            if (auto port =
                    platform::OpenSerialPort(candidate.path, writeStallLimit_,
                                             expected ? &*expected : nullptr, node, &other)) {
                return port;
            }
            others = others && other;
        }
        if (others) {
            *otherNode = true;  // every port there is another device's now
            return nullptr;
        }
        // No candidates, or the last round has failed: the caller then throws.
        if (candidates.empty() || attempt == kBusyPortTries) {
            return nullptr;
        }
        {
            // Checked before each pause, so a removed device or a newer attempt stops the retries
            // early.
            std::shared_lock lock(observerLock);
            const auto it = connecting_.find(id);
            if (stopping_ || it == connecting_.end() || it->second.ticket != ticket) {
                return nullptr;  // removed or superseded meanwhile
            }
        }
        std::this_thread::sleep_for(kBusyPortPause);
    }
}

bool MossfeatherWindows::AttachProtocol(const std::string& id, std::uint64_t ticket,
                                        const std::shared_ptr<KeyboardProtocol>& protocol) {
    std::unique_lock lock(observerLock);
    const auto it = connecting_.find(id);
    if (stopping_ || it == connecting_.end() || it->second.ticket != ticket) {
        return false;
    }
    it->second.protocol = protocol;
    return true;
}

// Runs on a scheduler worker once the handshake has ended. A failed handshake ends here without a
// notification; the Action's EndAction then clears connecting_ and may schedule a relink.
void MossfeatherWindows::FinishConnecting(const platform::DeviceInfo& device, std::uint64_t ticket,
                                          int model, KeyboardValidationResult result,
                                          const platform::DeviceNode& node) {
    const auto stillConnecting = [&] {
        const auto it = connecting_.find(device.id);
        return !stopping_ && it != connecting_.end() && it->second.ticket == ticket;
    };
    if (result.status == KeyboardValidationResult::kFirmwareTooNew) {
        std::shared_lock lock(observerLock);
        // Reported only while this attempt is current, so a device removed during the handshake
        // raises nothing.
        if (stillConnecting()) {
            ForEachObserver([&](DeviceChanged& o) { o.OnKeyboardVersionNewer(device.name); });
        }
        return;
    }
    if (result.status != KeyboardValidationResult::kConnected) {
        return;
    }

    if (handOver_) {
        handOver_(device.id);
    }
    // The keyboard takes the handshake's protocol over as it stands: its frame reader keeps
    // its place in the byte stream and the events held since Connect go to the keyboard.
    {
        std::unique_lock lock(observerLock);
        if (!stillConnecting()) {
            return;  // removed during the handshake: the removal wins
        }
        const auto it = connecting_.find(device.id);
        std::shared_ptr<KeyboardProtocol> handshake = std::move(it->second.protocol);
        // With the record gone, the Action's EndAction finds no matching entry and leaves
        // connecting_ alone; the relink, if any, has succeeded and is dropped.
        connecting_.erase(it);
        relinks_.erase(device.id);
        // A lost link counts a new action and moves the work to a worker, unless the destructor
        // has closed actions. If Post is refused, the count is given back through EndAction with
        // ticket 0, which touches no connecting record.
        handshake->SetLinkLost(
            [this, device, productId = KeyboardProductIds[model], ticket](LinkLoss how) {
                {
                    std::lock_guard actions(actionsMutex_);
                    if (actionsClosed_) {
                        return;
                    }
                    ++actions_;
                }
                if (!scheduler_.Post([this, device, productId, ticket, how] {
                        OnLinkLost(device, productId, ticket, how);
                    })) {
                    EndAction(device.id, 0);
                }
            });
        // A name stored for the device within its lifetime overrides the name the platform
        // reported.
        const std::string name =
            pendingKeyboardNames_.Lookup(device.id, clock_.Now()).value_or(device.name);
        auto keyboard = std::make_unique<Keyboard>(
            name, device.id, std::move(handshake), model,
            static_cast<std::int32_t>(result.firmwareVersion), std::move(result.layers),
            result.currentLayer, std::move(result.appPaths), scheduler_);
        // announced starts false, so a removal before the notification below raises no
        // OnKeyboardDisconnected for a keyboard that observers never saw.
        keyboards_.push_back(KeyboardEntry{std::move(keyboard), ticket, false, node});
    }

    // Observers are notified under the shared lock, so the exclusive one is dropped first; the
    // entry is then found again by ticket, since it may have gone in the gap.
    std::shared_lock lock(observerLock);
    const auto it =
        std::find_if(keyboards_.begin(), keyboards_.end(),
                     [&](const KeyboardEntry& entry) { return entry.serial == ticket; });
    if (stopping_ || it == keyboards_.end()) {
        return;  // removed in between: its removal raised nothing either
    }
    it->announced = true;
    ForEachObserver([&](DeviceChanged& o) { o.OnKeyboardConnected(*it->keyboard); });
}

// Ends one counted action. Ticket 0 marks an action that has no connecting record (a lost link or
// a relink timer); otherwise the record is erased only while its ticket still matches, so a newer
// attempt's record survives.
void MossfeatherWindows::EndAction(const std::string& id, std::uint64_t ticket) {
    std::shared_ptr<KeyboardProtocol> protocol;
    std::optional<Relink> again;
    {
        std::unique_lock lock(observerLock);
        const auto it = connecting_.find(id);
        if (it != connecting_.end() && it->second.ticket == ticket) {
            protocol = std::move(it->second.protocol);
            connecting_.erase(it);
        }
        // A keyboard being connected again after its link was lost: another try while the
        // device is there and nothing else connects it.
        const auto relink = relinks_.find(id);
        // A relink is tried again only while nothing else connects the device or holds it as a
        // keyboard, and at most kRelinkTries times.
        if (relink != relinks_.end() && !stopping_ && !connecting_.contains(id) &&
            FindKeyboard(id) == keyboards_.end()) {
            if (relink->second.tries < kRelinkTries) {
                ++relink->second.tries;
                again = relink->second;
            } else {
                platform::DebugPrintf("Keyboard %s could not be connected again after %d tries\n",
                                      id.c_str(), kRelinkTries);
                relinks_.erase(relink);
            }
        }
    }
    // Released after observerLock has been unlocked.
    protocol.reset();
    // Only real tickets can be in firstLookTickets_.
    if (ticket != 0) {
        bool ended = false;
        {
            std::lock_guard firstLook(firstLookMutex_);
            ended = std::erase(firstLookTickets_, ticket) > 0;
        }
        if (ended) {
            firstLookEnded_.notify_all();
        }
    }
    if (again) {
        // After a pause: what still holds the old link (a write finishing) lets its port go.
        {
            // The timer task is an action of its own, ended by its EndAction(id, 0), so the
            // destructor waits for it too.
            std::lock_guard actions(actionsMutex_);
            ++actions_;
        }
        // The pause doubles with each try and is capped: tries 1, 2 and 3 wait kRelinkPause times
        // 1, 2 and 4, never more than kRelinkPauseLimit; the shift stops at 16 so the multiplier
        // cannot overflow.
        const auto pause =
            std::min(kRelinkPause * (1 << std::min(again->tries - 1, 16)), kRelinkPauseLimit);
        const platform::TimerId timer =
            scheduler_.RunAfter(pause, [this, id, relink = std::move(*again)] {
                OnAdded(relink.device, relink.productId, true);
                EndAction(id, 0);
            });
        // A timer id of 0 means nothing was scheduled, so the count taken for the timer is given
        // back.
        if (timer == 0) {
            platform::DebugOutput("Failed to schedule connecting a keyboard again\n");
            std::lock_guard actions(actionsMutex_);
            --actions_;
        }
    }
    // This action's own count; the notification lets the destructor's wait check for zero again.
    std::lock_guard lock(actionsMutex_);
    --actions_;
    actionsEnded_.notify_all();
}

// Runs on a worker for a connected keyboard whose link was lost. serial is the ticket of the
// attempt that connected it, so a keyboard connected anew since then is left alone.
void MossfeatherWindows::OnLinkLost(const platform::DeviceInfo& device, std::uint16_t productId,
                                    std::uint64_t serial, LinkLoss how) {
    std::unique_ptr<Keyboard> keyboard;
    bool announced = false;
    {
        std::unique_lock lock(observerLock);
        const auto it =
            std::find_if(keyboards_.begin(), keyboards_.end(),
                         [&](const KeyboardEntry& entry) { return entry.serial == serial; });
        if (!stopping_ && it != keyboards_.end()) {
            keyboard = std::move(it->keyboard);
            announced = it->announced;
            // Its port is opened again while its device is there (a USB serial port hung up
            // on a resume stays, and opens again), but only the node it had: the same name
            // may be another device's by now (a pseudo-terminal's number is reused).
            relinks_[device.id] = Relink{device, productId, 0, it->node};
            keyboards_.erase(it);
        }
    }
    if (keyboard) {
        platform::DebugPrintf("Keyboard %s %s; connecting it again\n", device.id.c_str(),
                              how == LinkLoss::WriteFailed ? "lost its link" : "hung up its line");
        if (announced) {
            std::shared_lock lock(observerLock);
            ForEachObserver([&](DeviceChanged& o) { o.OnKeyboardDisconnected(*keyboard); });
        }
        // Its port is closed before it is opened again.
        keyboard.reset();
    }
    // Ends as a connection action: the first try to connect again starts from there.
    EndAction(device.id, 0);
}

// Ends a relink whose port now belongs to another device; logs only when a relink was recorded.
void MossfeatherWindows::GiveUpRelink(const std::string& id) {
    std::unique_lock lock(observerLock);
    if (relinks_.erase(id) > 0) {
        platform::DebugPrintf(
            "Keyboard %s: its port is another device's now; it is connected again when its "
            "device is added again\n",
            id.c_str());
    }
}

// A removal ends the relink and takes out any handshake and any keyboard under the lock, then
// cancels and announces without the exclusive lock. A connecting action still ends through its own
// Action.
void MossfeatherWindows::OnDeviceRemoved(const std::string& id) {
    std::shared_ptr<KeyboardProtocol> handshake;
    std::unique_ptr<Keyboard> keyboard;
    bool announced = false;
    {
        std::unique_lock lock(observerLock);
        relinks_.erase(id);
        if (const auto it = connecting_.find(id); it != connecting_.end()) {
            handshake = std::move(it->second.protocol);
            connecting_.erase(it);
        }
        if (const auto it = FindKeyboard(id); it != keyboards_.end()) {
            keyboard = std::move(it->keyboard);
            announced = it->announced;
            keyboards_.erase(it);
        }
    }
    if (handshake) {
        handshake->CancelConnect();
    }
    // Only an announced keyboard raises OnKeyboardDisconnected; the keyboard is destroyed after
    // the observers return.
    if (keyboard && announced) {
        std::shared_lock lock(observerLock);
        ForEachObserver([&](DeviceChanged& o) { o.OnKeyboardDisconnected(*keyboard); });
    }
}

void MossfeatherWindows::OnDeviceUpdated(const std::string&) {}

}  // namespace mossfeather
