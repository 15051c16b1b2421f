#include "hosts/serve/LoopClock.h"

#include <h2o.h>

#include <cstdlib>
#include <ctime>

namespace qelmor::serve {
namespace {

// Less than this between the two clocks is the difference between two
// turns' lengths and NTP's slewing, not a jump.
constexpr int64_t kJumpMs = 500;

int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

LoopClock::LoopClock(st_h2o_evloop_t* loop)
    : loop_(loop), loopMs_(int64_t(h2o_now(loop))), monotonicMs_(MonotonicMs()) {}

// The loop reads the wall clock once at the start of a turn, and stamps
// every timeout linked during the turn with that reading. So the jump shows
// between two turns' readings, and the timeouts stamped with the latest one
// are already on the new time; every other one is moved.
int64_t LoopClock::AfterTurn() {
    const int64_t now = int64_t(h2o_now(loop_));
    const int64_t monotonic = MonotonicMs();
    const int64_t jump = (now - loopMs_) - (monotonic - monotonicMs_);
    loopMs_ = now;
    monotonicMs_ = monotonic;
    if (std::llabs(jump) < kJumpMs) return 0;

    h2o_linklist_t* timeouts = &loop_->_timeouts;
    for (h2o_linklist_t* t = timeouts->next; t != timeouts; t = t->next) {
        auto* timeout = H2O_STRUCT_FROM_MEMBER(h2o_timeout_t, _link, t);
        for (h2o_linklist_t* e = timeout->_entries.next; e != &timeout->_entries; e = e->next) {
            auto* entry = H2O_STRUCT_FROM_MEMBER(h2o_timeout_entry_t, _link, e);
            if (int64_t(entry->registered_at) != now) entry->registered_at += uint64_t(jump);
        }
    }
    return jump;
}

}  // namespace qelmor::serve
