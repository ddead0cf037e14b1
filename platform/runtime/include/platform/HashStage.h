// SHA-256 runs of the same bytes, each on a thread of its own (two on one where the
// processor hashes both at once), beside the I/O that brings the bytes: the caller fills a slot, hands it over and goes on with the next one while
// the hashes take it. Hand-overs are large (a slot is several MiB), so that a busy
// scheduler switching threads costs next to nothing beside the hashing itself.
#pragma once

#include <platform/Hash.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TSha256Stage {
public:
    static constexpr std::size_t kSlotSize = 1u << 20;

    // `streams` hashes, each of every byte given, in order; `slots` buffers of `slotSize`
    // (a multiple of 4096), aligned for direct I/O. Threads and buffers are had on first use.
    explicit TSha256Stage(int streams, int slots = 4, std::size_t slotSize = kSlotSize);
    // What was given and not yet hashed is dropped; the threads end before it returns.
    ~TSha256Stage();
    TSha256Stage(const TSha256Stage&) = delete;
    TSha256Stage& operator=(const TSha256Stage&) = delete;

    int Slots() const { return slotCount_; }
    std::size_t SlotSize() const { return slotSize_; }

    // A free slot to fill; waits for the hashes while every slot is in use. Use it by one
    // thread at a time (the hashes' own threads aside).
    char* Take();
    // Hands the first `count` bytes of a slot from Take to every stream; 0 gives it back
    // unhashed. The slot is not the caller's any more.
    void Give(char* slot, std::size_t count);

    // From here on (after the bytes given so far), `stream` goes on from `state`: an
    // empty TSha256 starts a new run.
    void Set(int stream, const TSha256& state);
    // The stream's state once it has hashed everything given so far: waits for that
    // stream only, the others go on.
    TSha256 Get(int stream);
    // The stream's state at this point of the run, once its thread gets there: the
    // caller does not wait for it meanwhile.
    std::future<TSha256> Mark(int stream);

private:
    enum class Kind { Bytes, Set, Mark };
    struct Item {
        Kind kind = Kind::Bytes;
        int stream = 0;            // Set and Mark: the only stream concerned
        char* slot = nullptr;
        std::size_t count = 0;
        TSha256 state;
        std::promise<TSha256> promise;
        int pending = 0;           // streams that have not passed it yet
    };

    void Start();
    void Push(Item item);
    // The thread that hashes streams first to last - 1.
    void Hash(int first, int last);
    void ThrowIfFailed();

    const int streamCount_;
    const int slotCount_;
    const std::size_t slotSize_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<Item> items_;
    std::uint64_t first_ = 0;              // sequence number of items_.front()
    std::vector<std::uint64_t> next_;      // per stream: the next item it takes
    std::vector<TSha256> hashes_;          // per stream: touched by its thread alone while it runs
    std::vector<char*> free_;
    std::vector<std::unique_ptr<char, void (*)(void*)>> buffers_;
    std::vector<std::thread> threads_;
    std::exception_ptr failure_;
    bool quit_ = false;
};
