// The service key: the one number Korvane's database and the API use for a
// service across the three broadcast families, and the selectors that stand
// for a whole family in searches and automatic-reservation rules.
//
// BS and CS service ids overlap, so a CS service's key is its id plus an
// offset; terrestrial ids start above every BS id. A selector is never the
// key of one service a list would show.
#pragma once

#include <cstdint>

// Satellite tuner channels up to this one carry BS; those above it, CS.
const int32_t lastBsTunerChannel = 11;

// Added to a CS service's id to make its key.
const uint32_t csServiceKeyOffset = 65536;

// BS keys lie below the first terrestrial key; terrestrial keys run from it
// to the last; CS keys lie above the last.
const uint32_t firstTerrestrialServiceKey = 1024;
const uint32_t lastTerrestrialServiceKey = 65535;

// Selectors of a whole family, and of everything.
const int allBsServices = 0;
const int allTerrestrialServices = 65535;
const int allCsServices = 65536;
const int allServices = 131071;

// Whether a group is CS: received by satellite on a tuner channel above
// the BS ones.
inline bool isCsGroup(bool satellite, int32_t tunerChannel) {
    return satellite && tunerChannel > lastBsTunerChannel;
}
