// The service key as the server and Korvane's database count it, and the
// selectors that stand for a whole family of channels in a search or a
// rule. The server's own rules are the same numbers.

// BS keys lie below the first terrestrial key; terrestrial keys run from it
// to the last; a CS key is its service id plus the offset.
export const firstTerrestrialKey = 1024;
export const lastTerrestrialKey = 65535;
export const csKeyOffset = 65536;

// Selectors of a whole family, and of everything.
export const allBs = 0;
export const allTerrestrial = 65535;
export const allCs = 65536;
export const allServices = 131071;

// Reservations of BS and CS services share the satellite tuners, the others
// the terrestrial ones.
export function tunerPool(serviceKey) {
  return serviceKey < firstTerrestrialKey || serviceKey > lastTerrestrialKey ? 'satellite' : 'terrestrial';
}

// The number a channel is shown with: CS services by their service id.
export function shownChannelNumber(serviceKey) {
  return serviceKey > lastTerrestrialKey ? serviceKey - csKeyOffset : serviceKey;
}
