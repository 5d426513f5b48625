// Who holds Korvane's tuner for this program: the /bdv/ relay or the
// players' streams, never both. Each asks here before it asks Korvane for a
// tuner and gives its claim back once it has closed the tuner's pipe, so
// that the two never borrow a tuner at the same time.
#pragma once

enum TunerHolder {
    tunerFree,
    tunerHeldByRelay,    // a /bdv/ relay session, from its open to its release
    tunerHeldByStreams,  // the players' streams, from the first viewer to the last
};

// Claims the tuner for `holder` when nobody holds it; true when claimed.
// Test and claim are one step.
bool claimTuner(TunerHolder holder);

// Gives back a claim `holder` made; a claim of the other holder stays.
void releaseTuner(TunerHolder holder);

// The holder now (may change at once).
TunerHolder tunerHolder();
