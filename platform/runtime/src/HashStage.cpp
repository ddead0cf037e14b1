/*
 * Hashes one sequence of buffers into one or more SHA-256 runs on background threads, while the
 * caller goes on filling further buffers. A slot taken and given back with a byte count joins a
 * queue shared with the Set and Mark requests, and is free again once every stream has passed it.
 * Queue order is therefore what fixes which bytes a Set or a Mark falls between. The mutex guards
 * the queue, the free slots, the places and the failure, but is released while an item is
 * processed.
 */
#include <platform/HashStage.h>

#include <cstdlib>
#include <new>
#include <utility>

TSha256Stage::TSha256Stage(int streams, int slots, std::size_t slotSize)
    : streamCount_(streams), slotCount_(slots), slotSize_(slotSize), next_(static_cast<std::size_t>(streams), 0),
      hashes_(static_cast<std::size_t>(streams)) {}

TSha256Stage::~TSha256Stage() {
    {
        // Without the lock, a thread that has just found quit_ false could miss the wake-up, and
        // the join would never end.
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void TSha256Stage::Start() {
    // Read without the mutex, so first calls must not overlap. The slots are filled in before a
    // thread exists to share them.
    if (!threads_.empty()) return;
    for (int i = 0; i < slotCount_; ++i) {
        void* p = nullptr;
        if (posix_memalign(&p, 4096, slotSize_) != 0) throw std::bad_alloc();
        buffers_.emplace_back(static_cast<char*>(p), std::free);
        free_.push_back(buffers_.back().get());
    }
    // Two runs go through one thread where the processor hashes both at once for little
    // more than the cost of one: the other processor is left to the I/O.
    if (streamCount_ == 2 && TSha256::BothAtOnce()) {
        threads_.emplace_back([this] { Hash(0, 2); });
        return;
    }
    threads_.reserve(static_cast<std::size_t>(streamCount_));
    for (int s = 0; s < streamCount_; ++s) threads_.emplace_back([this, s] { Hash(s, s + 1); });
}

void TSha256Stage::ThrowIfFailed() {
    if (failure_) std::rethrow_exception(failure_);
}

char* TSha256Stage::Take() {
    Start();
    std::unique_lock lock(mutex_);
    // Memory stays at slotCount_ buffers: a caller that outruns the hashing waits here, and one
    // holding every slot itself would wait for ever.
    done_.wait(lock, [this] { return !free_.empty() || failure_; });
    ThrowIfFailed();
    char* slot = free_.back();
    free_.pop_back();
    return slot;
}

void TSha256Stage::Push(Item item) {
    Start();
    item.pending = streamCount_;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    work_.notify_all();
}

void TSha256Stage::Give(char* slot, std::size_t count) {
    if (count == 0) {
        std::lock_guard lock(mutex_);
        free_.push_back(slot);
        return;
    }
    Item item;
    item.slot = slot;
    item.count = count;
    Push(std::move(item));
}

void TSha256Stage::Set(int stream, const TSha256& state) {
    Item item;
    item.kind = Kind::Set;
    item.stream = stream;
    item.state = state;
    Push(std::move(item));
}

std::future<TSha256> TSha256Stage::Mark(int stream) {
    Item item;
    item.kind = Kind::Mark;
    item.stream = stream;
    // Must come before the push, which moves the promise away.
    std::future<TSha256> state = item.promise.get_future();
    Push(std::move(item));
    return state;
}

TSha256 TSha256Stage::Get(int stream) {
    Start();
    std::unique_lock lock(mutex_);
    const auto s = static_cast<std::size_t>(stream);
    // Places count items since the start: with first_ at 5 and 3 items queued, the stream is
    // through at 8.
    done_.wait(lock, [&] { return next_[s] == first_ + items_.size() || failure_; });
    ThrowIfFailed();
    // Its thread waits for the next item: the state is the caller's to read.
    return hashes_[s];
}

void TSha256Stage::Hash(int first, int last) {
    const auto s = static_cast<std::size_t>(first);
    const int streams = last - first;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The thread's streams move together: the first one's place is theirs.
        work_.wait(lock, [&] { return quit_ || next_[s] < first_ + items_.size(); });
        if (quit_) return;
        // Items before it stay until every stream has passed them: the reference holds.
        Item& item = items_[static_cast<std::size_t>(next_[s] - first_)];
        const bool failed = failure_ != nullptr;
        lock.unlock();
        try {
            if (item.kind == Kind::Bytes) {
                // After a failure the bytes are skipped but the item is still passed, so its slot
                // comes back.
                if (failed) {
                } else if (streams == 2) {
                    TSha256::AddToBoth(hashes_[s], hashes_[s + 1], item.slot, item.count);
                } else {
                    hashes_[s].Add(item.slot, item.count);
                }
            } else if (item.stream >= first && item.stream < last) {
                TSha256& hash = hashes_[static_cast<std::size_t>(item.stream)];
                if (item.kind == Kind::Set) hash = item.state;
                else item.promise.set_value(hash);
            }
        } catch (...) {
            std::lock_guard failed(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
        lock.lock();
        for (int i = first; i < last; ++i) ++next_[static_cast<std::size_t>(i)];
        // With two streams, one shared thread takes this from 2 to 0 at once; two threads take it
        // through 1.
        item.pending -= streams;
        if (item.pending == 0) {
            while (!items_.empty() && items_.front().pending == 0) {
                if (items_.front().kind == Kind::Bytes) free_.push_back(items_.front().slot);
                items_.pop_front();
                ++first_;
            }
        }
        // Needed even when no slot was freed, since Get waits on the places.
        done_.notify_all();
    }
}
