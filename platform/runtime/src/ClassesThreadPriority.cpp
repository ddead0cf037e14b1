// A worker's priority: the nice value of its thread, and its I/O class below normal.
#include "ThreadControl.h"

#include <algorithm>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform_detail {

namespace {

int NiceOffset(TThreadPriority p) {
    switch (p) {
    case tpIdle: return 19;
    case tpLowest: return 4;
    case tpLower: return 2;
    case tpNormal: return 0;
    case tpHigher: return -2;
    case tpHighest: return -4;
    case tpTimeCritical: return -10;
    }
    return 0;
}

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;

int IoPriority(TThreadPriority p) {
    switch (p) {
    case tpIdle: return kIoprioClassIdle << kIoprioClassShift;
    case tpLowest: return (kIoprioClassBestEffort << kIoprioClassShift) | 7;
    case tpLower: return (kIoprioClassBestEffort << kIoprioClassShift) | 6;
    default: return 0;   // no class: follows the nice value
    }
}

}  // namespace

// Best effort: raising a thread's priority again needs a privilege the program lacks.
void ApplyPriority(const ThreadControl& c) {
    if (c.tid == 0) return;
    const int nice = std::clamp(c.baseNice + NiceOffset(c.priority), -20, 19);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(c.tid), nice);
#ifdef SYS_ioprio_set
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(c.tid), IoPriority(c.priority));
#endif
}

}  // namespace platform_detail

void TThread::SetPriority(TThreadPriority p) {
    priority_ = p;
    std::lock_guard lock(control_->m);
    control_->priority = p;
    platform_detail::ApplyPriority(*control_);
}
