/*
 * Stands in for a keyboard link in memory: Write logs each frame and either queues its done for
 * CompleteNext or posts it with a fixed result to an executor, while Push hands bytes to whichever
 * receiver is registered.
 */
#include "tests/support/FakeConnection.h"

namespace mossfeather::platform::testing {

void FakeConnection::Write(const uint8_t* data, uint32_t size, std::function<void(bool)> done) {
    std::lock_guard lock(writeMutex_);
    written_.emplace_back(data, data + size);
    if (!completeOn_) {
        outstanding_.push_back(std::move(done));
        return;
    }
    // The result is fixed when the write is made, so a later FailWrites does not change a done
    // already posted.
    const bool ok = !fail_;
    completeOn_->Post([done = std::move(done), ok] {
        if (done) {
            done(ok);
        }
    });
}

void FakeConnection::SetReceiver(Receiver* receiver) {
    std::lock_guard lock(receiverMutex_);
    receiver_ = receiver;
}

// Clears only when the caller is the current receiver, so an old receiver cannot unregister a
// newer one.
void FakeConnection::ClearReceiver(Receiver* receiver) {
    std::lock_guard lock(receiverMutex_);
    if (receiver_ == receiver) {
        receiver_ = nullptr;
    }
}

std::vector<FakeConnection::Frame> FakeConnection::Written() const {
    std::lock_guard lock(writeMutex_);
    return written_;
}

std::size_t FakeConnection::Outstanding() const {
    std::lock_guard lock(writeMutex_);
    return outstanding_.size();
}

bool FakeConnection::CompleteNext(bool ok) {
    std::function<void(bool)> done;
    {
        std::lock_guard lock(writeMutex_);
        if (outstanding_.empty()) {
            return false;
        }
        done = std::move(outstanding_.front());
        outstanding_.pop_front();
    }
    // Runs outside writeMutex_, which is not recursive, so a done that writes again or reads
    // Outstanding does not deadlock.
    if (done) {
        done(ok);
    }
    return true;
}

void FakeConnection::FailWrites(bool fail) {
    std::lock_guard lock(writeMutex_);
    fail_ = fail;
}

void FakeConnection::Push(const Frame& bytes) {
    std::lock_guard lock(receiverMutex_);
    if (receiver_) {
        receiver_->OnBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
}

KeyboardConnection::Receiver* FakeConnection::CurrentReceiver() const {
    std::lock_guard lock(receiverMutex_);
    return receiver_;
}

}  // namespace mossfeather::platform::testing
