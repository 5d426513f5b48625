// Implements slot_table.h: the connection slots' state machine and the
// ready set their waiting connections sit in.
#include "shell/slot_table.h"

#include <atomic>

#include "http/connection.h"
#include "http/request.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/ready_set.h"
#include "platform/tls.h"

namespace {

// A slot's state word: a generation above two phase bits. The generation
// grows each time the connection is put in the ready set, and the ready
// set's report carries it, so a report (or an idle check) meant for an
// earlier wait cannot take the slot from its current owner.
const uint32_t phaseFree = 0;     // no connection
const uint32_t phaseWaiting = 1;  // in the ready set, nobody's
const uint32_t phaseServing = 2;  // a thread (or the acceptor) owns it

uint32_t phaseOf(uint32_t state) {
    return state & 3u;
}

uint32_t generationOf(uint32_t state) {
    return state >> 2;
}

uint32_t stateOf(uint32_t generation, uint32_t phase) {
    return (generation << 2) | phase;
}

struct ConnectionSlot {
    std::atomic<uint32_t> state;
    std::atomic<bool> ending;           // its connection's last answer is on its way
    std::atomic<uint64_t> idleDeadline;  // clockMonotonicMs at which a waiting connection ends
    int budget;                         // the owner's: requests left after the next one
    std::atomic<bool> kept;             // it has served a request and waits for another
    Connection connection;              // the owner's
};

// Static, so never freed: a thread still running after the shutdown's wait
// may touch its slot until the process ends.
ConnectionSlot slotTable[connectionSlotCount];
// Set once by the main thread before the first worker starts.
ReadySet* readySets[maxReadySets];
int readySetsOpen = 0;
std::atomic<bool> quitting(false);

// A report's token: the slot's index in the low byte, the generation of the
// wait it belongs to above it.
uint64_t tokenOf(int index, uint32_t generation) {
    return (static_cast<uint64_t>(generation) << 8) | static_cast<uint64_t>(index);
}

void lastAnswer(void* context) {
    static_cast<ConnectionSlot*>(context)->ending.store(true, std::memory_order_release);
}

// Ends the connection of a slot the caller owns and frees the slot.
void endSlot(ConnectionSlot* slot) {
    SocketHandle socket = slot->connection.socket;
    TlsSession* tls = slot->connection.tls;
    slot->connection.tls = nullptr;
    endConnection(&slot->connection);
    readySetForget(readySets[static_cast<int>(slot - slotTable) % readySetsOpen], socket);
    uint32_t generation = generationOf(slot->state.load(std::memory_order_relaxed));
    slot->ending.store(false, std::memory_order_relaxed);
    // Free before the close: a client that reconnects the moment it has
    // its last answer must not find every slot still closing.
    slot->state.store(stateOf(generation, phaseFree), std::memory_order_release);
    tlsCloseSession(tls);
    netShutdownClose(socket);
}

// Puts the connection of a slot the caller owns in the ready set, for its
// next request; ends it when the set refuses it.
void awaitNextRequest(int index, ConnectionSlot* slot, bool added) {
    uint32_t generation = generationOf(slot->state.load(std::memory_order_relaxed)) + 1;
    uint32_t waiting = stateOf(generation, phaseWaiting);
    uint64_t deadline = clockMonotonicMs() + requestWaitMs;
    // A handshake has one wait from the acceptance, however its bytes trickle in.
    TlsSession* tls = slot->connection.tls;
    if (tls && !tlsEstablished(tls)) deadline = tlsOpenedAt(tls) + requestWaitMs;
    slot->idleDeadline.store(deadline, std::memory_order_relaxed);
    SocketHandle socket = slot->connection.socket;
    // Waiting before it is armed: the report may reach another thread at once.
    slot->state.store(waiting, std::memory_order_release);
    uint64_t token = tokenOf(index, generation);
    ReadySet* set = readySets[index % readySetsOpen];
    bool armed = added ? readySetRearm(set, socket, token) : readySetAdd(set, socket, token);
    if (armed) return;
    uint32_t expected = waiting;
    if (slot->state.compare_exchange_strong(expected, stateOf(generation, phaseServing), std::memory_order_acq_rel)) {
        endSlot(slot);
    }
}

}  // namespace

bool openSlotTable(int count) {
    if (readySetsOpen > 0) return true;
    if (count < 1) count = 1;
    if (count > maxReadySets) count = maxReadySets;
    for (int i = 0; i < count; ++i) {
        if (!readySets[i]) readySets[i] = readySetOpen();
        if (!readySets[i]) return false;
    }
    readySetsOpen = count;
    return true;
}

int readySetCount() {
    return readySetsOpen > 0 ? readySetsOpen : 1;
}

int readySetOfSlot(int index) {
    return index % readySetCount();
}

int findFreeSlot() {
    for (int i = 0; i < connectionSlotCount; ++i) {
        if (phaseOf(slotTable[i].state.load(std::memory_order_acquire)) == phaseFree) return i;
    }
    return -1;
}

bool anySlotEnding() {
    for (ConnectionSlot& slot : slotTable) {
        if (slot.ending.load(std::memory_order_acquire)) return true;
    }
    return false;
}

int occupiedSlotCount(int set) {
    int occupied = 0;
    for (int i = set; i < connectionSlotCount; i += readySetCount()) {
        if (phaseOf(slotTable[i].state.load(std::memory_order_acquire)) != phaseFree) ++occupied;
    }
    return occupied;
}

bool anySlotOccupied(int set) {
    for (int i = set; i < connectionSlotCount; i += readySetCount()) {
        if (phaseOf(slotTable[i].state.load(std::memory_order_acquire)) != phaseFree) return true;
    }
    return false;
}

void countOccupiedSlots(int set, int* occupied, int* kept) {
    int connections = 0;
    int keptConnections = 0;
    for (int i = set; i < connectionSlotCount; i += readySetCount()) {
        ConnectionSlot& slot = slotTable[i];
        if (phaseOf(slot.state.load(std::memory_order_acquire)) == phaseFree) continue;
        ++connections;
        if (slot.kept.load(std::memory_order_relaxed)) ++keptConnections;
    }
    *occupied = connections;
    *kept = keptConnections;
}

void claimFreeSlot(int index) {
    // Nobody else touches a free slot, so a plain store is enough.
    ConnectionSlot* slot = &slotTable[index];
    uint32_t state = slot->state.load(std::memory_order_relaxed);
    slot->state.store(stateOf(generationOf(state), phaseServing), std::memory_order_release);
}

void startSlot(int index, const Connection* record) {
    ConnectionSlot* slot = &slotTable[index];
    beginConnection(&slot->connection, record);
    slot->budget = connectionBudget;
    slot->kept.store(false, std::memory_order_relaxed);
    awaitNextRequest(index, slot, false);
}

int waitForSlotReport(int set, int waitMs, uint64_t* token) {
    return readySetWait(readySets[set], waitMs, token);
}

int claimReportedSlot(uint64_t token) {
    int index = static_cast<int>(token & 0xFFu);
    ConnectionSlot* slot = index < connectionSlotCount ? &slotTable[index] : nullptr;
    uint32_t expected = stateOf(static_cast<uint32_t>(token >> 8), phaseWaiting);
    if (slot && slot->state.compare_exchange_strong(expected, stateOf(generationOf(expected), phaseServing),
                                                    std::memory_order_acq_rel)) {
        return index;
    }
    return -1;
}

bool serveSlot(int index) {
    ConnectionSlot* slot = &slotTable[index];
    // Once the server quits, a worker the shutdown gave up waiting for may
    // come back after the settings every request reads have been dropped:
    // the connection ends unserved.
    int next = -1;
    if (!quitting.load(std::memory_order_acquire)) {
        EndNotice notice = {lastAnswer, slot};
        next = serveNextRequest(&slot->connection, slot->budget, &notice);
        // The rest of a TLS record that one receive did not take is read as
        // the next request, as the rest in a plain socket would be; the
        // ready set, which watches the socket, would never report it.
        while (next >= 0 && slot->connection.tls && tlsHasPending(slot->connection.tls) &&
               !quitting.load(std::memory_order_acquire)) {
            slot->budget = next;
            next = serveNextRequest(&slot->connection, slot->budget, &notice);
        }
    }
    if (next < 0 || quitting.load(std::memory_order_acquire)) {
        bool kept = slot->kept.load(std::memory_order_relaxed);
        endSlot(slot);
        return kept;
    }
    // A served request always lowers the budget; the same budget means a
    // handshake that waits for the client, which keeps nothing yet.
    if (next != slot->budget) slot->kept.store(true, std::memory_order_relaxed);
    slot->budget = next;
    awaitNextRequest(index, slot, true);
    return false;
}

int endIdleSlots(int set, SlotServe serve, void* context) {
    uint64_t now = clockMonotonicMs();
    uint64_t next = now + requestWaitMs;
    for (int i = set; i < connectionSlotCount; i += readySetCount()) {
        ConnectionSlot* slot = &slotTable[i];
        uint32_t state = slot->state.load(std::memory_order_acquire);
        if (phaseOf(state) != phaseWaiting) continue;
        // A deadline read after a later wait began is later still, never
        // earlier: the check below errs only towards waiting.
        uint64_t deadline = slot->idleDeadline.load(std::memory_order_relaxed);
        if (deadline > now) {
            if (deadline < next) next = deadline;
            continue;
        }
        uint32_t expected = state;
        if (!slot->state.compare_exchange_strong(expected, stateOf(generationOf(state), phaseServing),
                                                 std::memory_order_acq_rel)) {
            continue;
        }
        // A request that came in time but found every worker busy is
        // served, not cut off with its connection.
        if (netWaitReadable(slot->connection.socket, 0) == 1) {
            serve(context, static_cast<int>(slot - slotTable));
        } else {
            endSlot(slot);
        }
    }
    return static_cast<int>(next - now);
}

void beginQuitting() {
    quitting.store(true, std::memory_order_release);
}

void clearQuitting() {
    quitting.store(false);
}

bool serverQuitting() {
    return quitting.load(std::memory_order_acquire);
}

void wakeAllSlotWaiters() {
    for (ReadySet* set : readySets) {
        if (set) readySetWakeAll(set);
    }
}
