// Implements tuner_claim.h.
#include "korvane/tuner_claim.h"

#include <atomic>

namespace {

std::atomic<int> holderNow(tunerFree);

}  // namespace

bool claimTuner(TunerHolder holder) {
    int expected = tunerFree;
    return holder != tunerFree && holderNow.compare_exchange_strong(expected, holder);
}

void releaseTuner(TunerHolder holder) {
    int expected = holder;
    holderNow.compare_exchange_strong(expected, tunerFree);
}

TunerHolder tunerHolder() {
    return static_cast<TunerHolder>(holderNow.load());
}
