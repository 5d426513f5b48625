// Program entry on POSIX systems.
#include "shell/shell.h"

int main(int argc, char** argv) {
    return runShell(argc, argv);
}
