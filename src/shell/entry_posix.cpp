// Program entry on POSIX systems.
#include <cstdio>
#include <cstring>

#include "shell/shell.h"

static const char usageText[] =
    "Usage: zentrolink [-N] [--setup | --new-player-key]\n"
    "       zentrolink --version | --help\n"
    "\n"
    "Serves the web front end and the /api/ and /bdv/ requests for Korvane, with the\n"
    "settings of Zentrolink.ini in the working directory (Zentrolink-N.ini for -N).\n"
    "\n"
    "  -N         instance N (2 to 8): Korvane's instance N, its own settings file and\n"
    "             its own default port, 18180 + N - 1 (-2 listens on 18181)\n"
    "  --setup    asks for the settings on this terminal, writes them and ends\n"
    "  --new-player-key\n"
    "             writes a new player key (the key= of /iptv/ addresses) and ends\n"
    "  --version  prints the version and ends\n"
    "  --help     prints this text and ends\n"
    "\n"
    "SIGHUP re-reads the settings file; SIGUSR1 stops a running relay (suspend);\n"
    "SIGTERM or Ctrl-C ends the program.\n";

// "-2" to "-8": the instances there are besides the first.
static bool isInstanceForm(const char* argument) {
    return argument[0] == '-' && argument[1] >= '2' && argument[1] <= '8' && argument[2] == '\0';
}

int main(int argc, char** argv) {
    // Answered before anything starts, so asking for them never opens a port
    // or reads a settings file.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--version") == 0) {
            printf("zentrolink %s\n", ZL_VERSION);
            return 0;
        }
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usageText, stdout);
            return 0;
        }
    }
    // Anything else would quietly run the first instance (a mistyped
    // switch, "-1", "-9"): refused, so a typing error is never a server.
    bool setupSeen = false;
    bool newKeySeen = false;
    bool instanceSeen = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (strcmp(argument, "--setup") == 0 && !setupSeen && !newKeySeen) {
            setupSeen = true;
        } else if (strcmp(argument, "--new-player-key") == 0 && !newKeySeen && !setupSeen) {
            newKeySeen = true;
        } else if (isInstanceForm(argument) && !instanceSeen) {
            instanceSeen = true;
        } else {
            fprintf(stderr, "zentrolink: unknown argument: %s\n\n", argument);
            fputs(usageText, stderr);
            return 2;
        }
    }
    return runShell(argc, argv);
}
