// The heap as the portable core takes it. Every block the core allocates
// comes through here, so that a test build can make the n-th allocation
// fail and walk a request through each of its failure points in turn. Other
// builds compile these to the C library's calls and nothing else.
#pragma once

#include <cstddef>
#include <cstdlib>

#if ZL_ALLOCATION_FAULTS

// True when the allocation being made is to fail (test builds only).
bool allocationFaultDue();

// Arms the calling thread: its `n`-th allocation from now fails (n from 1;
// 0 disarms). With `persistent` every allocation after it fails as well,
// as when memory stays exhausted. Other threads are never affected.
void failAllocationAt(long n, bool persistent);

// Allocations the calling thread has made since it was last armed.
long allocationsSinceArmed();

// Whether an armed failure has been delivered since the thread was armed.
bool allocationFailureDelivered();

inline void* allocateBlock(size_t size) {
    return allocationFaultDue() ? nullptr : malloc(size);
}
inline void* allocateZeroed(size_t count, size_t size) {
    return allocationFaultDue() ? nullptr : calloc(count, size);
}
inline void* resizeBlock(void* block, size_t size) {
    return allocationFaultDue() ? nullptr : realloc(block, size);
}

#else

inline void* allocateBlock(size_t size) {
    return malloc(size);
}
inline void* allocateZeroed(size_t count, size_t size) {
    return calloc(count, size);
}
inline void* resizeBlock(void* block, size_t size) {
    return realloc(block, size);
}

#endif

// free, for symmetry with the three above.
inline void releaseBlock(void* block) {
    free(block);
}
