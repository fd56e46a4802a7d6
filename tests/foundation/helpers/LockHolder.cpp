// Takes the single-instance lock, says "locked" and holds it until its standard input closes or it is killed.
// When the lock is taken already it prints the error and exits with 1.
#include "ApplicationLock.h"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

int main() {
    try {
        ApplicationLock lock;
        std::puts("locked");
        std::fflush(stdout);
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        return 0;
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
