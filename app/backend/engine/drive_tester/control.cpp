// Time and pause handling shared by every drive test.
#include <chrono>
#include <cmath>
#include <thread>

#include "drive_tester/detail.h"

namespace ravlen::drive_detail {
namespace {

// Supplies the process-wide monotonic clock and a pause loop that sleeps through whichever clock
// the control holds, so a replaced clock governs pauses too.
constexpr double PAUSE_POLL = 0.3;

class SystemClock final : public Clock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
};

}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

double TestControl::wait_while_paused() const {
    double paused = 0;
    while (should_pause && should_pause() && !stop_requested()) {
        clock->sleep(PAUSE_POLL);
        // Adds the requested sleep, not measured time: three polls return about 0.9 even if each
        // overran.
        paused += PAUSE_POLL;
    }
    return paused;
}

double round1(double value) { return std::round(value * 10.0) / 10.0; }

}  // namespace ravlen::drive_detail
