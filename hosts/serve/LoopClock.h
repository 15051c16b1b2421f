// h2o 2.2's event loop stamps its time, and so every timeout it keeps, with
// the wall clock. When the wall clock is set back, each pending timeout
// would wait as much longer (an hour back, and no slow request head is ever
// closed); set forward, they would fire at once. The loop's timeouts are
// moved by as much as the wall clock moved apart from the monotonic one, so
// that each fires when its time has passed on the monotonic clock.
#pragma once

#include <cstdint>

struct st_h2o_evloop_t;

namespace qelmor::serve {

// Longest a loop may sleep before its clock is looked at again: a loop
// with nothing to do must still notice a jump before its timeouts are due.
inline constexpr int32_t kLoopClockTurnMs = 1000;

class LoopClock {
  public:
    explicit LoopClock(st_h2o_evloop_t* loop);

    // After every turn of the loop. Returns the jump it made up for, in
    // milliseconds (0 for none): positive for a wall clock set forward.
    int64_t AfterTurn();

  private:
    st_h2o_evloop_t* loop_;
    int64_t loopMs_;
    int64_t monotonicMs_;
};

}  // namespace qelmor::serve
