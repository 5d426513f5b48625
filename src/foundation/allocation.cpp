// Implements the test seam of allocation.h; empty in other builds.
#include "foundation/allocation.h"

#if ZL_ALLOCATION_FAULTS

namespace {

struct FaultPlan {
    long countdown;   // allocations until the failing one; 0: disarmed
    long counted;     // allocations since armed
    bool persistent;  // fail everything after the first failure too
    bool failing;     // the persistent failure has begun
    bool delivered;   // a failure has been handed out
};

thread_local FaultPlan plan = {0, 0, false, false, false};

}  // namespace

bool allocationFaultDue() {
    ++plan.counted;
    if (plan.failing) return true;
    if (plan.countdown == 0) return false;
    if (--plan.countdown > 0) return false;
    plan.delivered = true;
    plan.failing = plan.persistent;
    return true;
}

void failAllocationAt(long n, bool persistent) {
    plan.countdown = n > 0 ? n : 0;
    plan.counted = 0;
    plan.persistent = persistent;
    plan.failing = false;
    plan.delivered = false;
}

long allocationsSinceArmed() {
    return plan.counted;
}

bool allocationFailureDelivered() {
    return plan.delivered;
}

#endif
