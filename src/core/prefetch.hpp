#pragma once
// Software prefetch of a stream's next piece (the next head's matrix, a later group of rows) while the current
// piece is computed: the run's lines are requested in address order, spread over the steps of the loop that
// computes, into the outer cache levels (T2). A first-level prefetch would hold one of the core's few fill
// buffers until its line arrives; a burst of whole rows at once would stall the core with nothing else in flight.

#include <xmmintrin.h>

#include <algorithm>
#include <cstddef>

namespace orvane {

// Prefetches [begin, begin + bytes) in 64-byte lines, ceil(lines / steps) lines per call of step() (the whole
// run at the first call when steps is 0); calls after the run's end do nothing. The default run is empty.
class RunPrefetch {
public:
    RunPrefetch() = default;
    RunPrefetch(const void* begin, std::size_t bytes, std::size_t steps)
        : at_(static_cast<const char*>(begin)), bytes_(bytes),
          per_step_(steps == 0 ? bytes : ((bytes + 63) / 64 + steps - 1) / steps * 64) {}

    void step() {
        const std::size_t target = std::min(bytes_, done_ + per_step_);
        for (; done_ < target; done_ += 64) _mm_prefetch(at_ + done_, _MM_HINT_T2);
    }

private:
    const char* at_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t per_step_ = 0;
    std::size_t done_ = 0;
};

}  // namespace orvane
