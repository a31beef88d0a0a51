/*
 * Implements the part every detector shares: Join puts the detector in one watcher registry
 * (window-open or process, fixed by the Watcher given at construction) and in the status
 * observers, and Leave takes it out of both. A joined_ flag makes each of them a no-op when
 * repeated. Observers sit in a vector guarded by mutex. The four status callbacks each log a debug
 * line and pass the value to every observer through Notify, which calls them while holding mutex.
 */
#include "daemon/meeting/MeetingDetectorBase.h"

#include <algorithm>

#include "platform/Debug.h"

namespace mossfeather {

MeetingDetectorBase::MeetingDetectorBase(DetectorContext& context, MeetingApp app, Watcher watcher)
    : StatusHandler(context), context(context), app_(app), watcher_(watcher) {}

MeetingDetectorBase::~MeetingDetectorBase() {
    // A derived destructor has already called Leave, so here joined_ is false and this returns at
    // once.
    Leave();
}

ObserverRegistry<ProcessObserver>& MeetingDetectorBase::WatcherRegistry() {
    // Leave must remove from the registry Join added to; watcher_ is const, so both calls reach
    // the same one.
    return watcher_ == Watcher::WindowOpen ? context.windowOpenObservers : context.processObservers;
}

void MeetingDetectorBase::Join() {
    if (joined_) {
        return;
    }
    joined_ = true;
    WatcherRegistry().Add(this);
    context.statusObservers.Add(this);
}

void MeetingDetectorBase::Leave() {
    if (!joined_) {
        return;
    }
    joined_ = false;
    // Each removal waits for calls into this detector already under way.
    WatcherRegistry().Remove(this);
    context.statusObservers.Remove(this);
}

void MeetingDetectorBase::AddObserver(MeetingStatusChanged* observer) {
    std::lock_guard lock(mutex);
    // Duplicates are kept: an observer added twice is told twice, until RemoveObserver erases
    // both.
    observers.push_back(observer);
}

void MeetingDetectorBase::RemoveObserver(MeetingStatusChanged* observer) {
    std::lock_guard lock(mutex);
    std::erase(observers, observer);
}

std::vector<MeetingStatusChanged*> MeetingDetectorBase::Observers() {
    std::lock_guard lock(mutex);
    // A copy taken under the lock, so the caller can walk it without holding mutex.
    return observers;
}

void MeetingDetectorBase::OnAudioStatusChanged(int audioStatus) {
    platform::DebugOutput("onaudiostatuschanged");
    Notify([&](MeetingStatusChanged& o) { o.OnAudioChanged(audioStatus); });
}

void MeetingDetectorBase::OnVideoStatusChanged(int videoStatus) {
    platform::DebugOutput("onvideostatuschanged");
    Notify([&](MeetingStatusChanged& o) { o.OnVideoChanged(videoStatus); });
}

void MeetingDetectorBase::OnRaiseHandStatusChanged(int handStatus) {
    platform::DebugOutput("onraisehandstatuschanged");
    Notify([&](MeetingStatusChanged& o) { o.OnHandChanged(handStatus); });
}

void MeetingDetectorBase::OnShareScreenStatusChanged(int shareStatus) {
    platform::DebugOutput("onsharescreenstatuschanged");
    Notify([&](MeetingStatusChanged& o) { o.OnShareChanged(shareStatus); });
}

void MeetingDetectorBase::ReportShare(int shareStatus) {
    Notify([&](MeetingStatusChanged& o) { o.OnShareChanged(shareStatus); });
}

}  // namespace mossfeather
