// Korvane's programme-guide window as the API sees it: the presence and
// capacity queries and the change notice, over the Korvane boundary.
#pragma once

#include <cstdint>

// Korvane's capacity (0..8) is kept as Korvane last reported it, initially
// 0: what the reservation marks are measured against. hostIsPresent is its
// only writer in the server. Korvane is asked only by the presence check
// (live check and change requests), never by the list, so the number is the
// last one Korvane gave; it is never reset when Korvane exits.

// The capacity Korvane last reported; taken whole, from any thread.
uint32_t hostLastCapacity();

// Sets the kept capacity as if Korvane had reported it: for the probe tool,
// which shows which answers of a presence check keep or replace it.
void hostSeedCapacity(uint32_t capacity);

// True when Korvane's window of the instance's class is found (index 0..7,
// as the snapshot holds it), its title
// begins with Korvane's title (compared in the system code page) and it
// answers the presence query. A wrong presence answer sets the capacity to
// 0; a right one refreshes it from the capacity query (above 8 counts as 0).
// A missing window or wrong title leaves the capacity as it was. Blocks the
// calling thread while Korvane handles the messages (bounded by the
// boundary's waits).
bool hostIsPresent(int instanceIndex);

// Sends the change notice, kind 0 (reservations) or 1 (rules), when
// Korvane's window of the instance is found with the right title; does
// nothing otherwise.
void notifyHost(int instanceIndex, uint32_t kind);

// Whether `title` (system code page, `length` bytes) begins with Korvane's
// title. Exposed for tests.
bool hostTitleMatches(const char* title, int length);
