// Threads with an owner: started here, joined here; none is ever detached.
#include <runtime/OwnedThreads.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace platform_detail {
namespace {

struct Owned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> returned;
};

std::mutex gMutex;
// Never destroyed: a program that leaves without joining (its last resort, or a test
// program's end) must not meet a joinable std::thread's destructor.
std::list<Owned>& gThreads = *new std::list<Owned>;   // under gMutex
std::atomic<int> gRunning{0};

// Joins the threads whose work has returned; gMutex held.
void JoinReturned() {
    for (auto it = gThreads.begin(); it != gThreads.end();) {
        if (!it->returned->load()) {
            ++it;
            continue;
        }
        it->thread.join();
        it = gThreads.erase(it);
    }
}

}  // namespace

void StartOwnedThread(std::function<void()> work) {
    std::lock_guard lock(gMutex);
    // Those that have ended are joined as new ones come: the list stays short.
    JoinReturned();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    ++gRunning;
    try {
        gThreads.push_back({std::thread([work = std::move(work), returned] {
                                struct Done {
                                    std::atomic<bool>& flag;
                                    ~Done() {
                                        --gRunning;
                                        flag.store(true);
                                    }
                                } done{*returned};
                                work();
                            }),
                            returned});
    } catch (...) {
        --gRunning;
        throw;
    }
}

int OwnedThreadsRunning() { return gRunning.load(); }

bool JoinOwnedThreads() {
    std::lock_guard lock(gMutex);
    JoinReturned();
    return gThreads.empty();
}

}  // namespace platform_detail
