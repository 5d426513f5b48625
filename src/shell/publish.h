// Publishing what the settings file says to the requests: after every load
// or save the shell builds a new snapshot (Korvane's settings and channel
// file read afresh), hands the password to the digest check, and swaps the
// snapshot in.
#pragma once

// Publishes the current settings record and Korvane's paths. Main thread.
void publishSettings();
