/* The smallest process that idles the way the daemon's receive loop does: a
 * select() with a 5 ms time-out, for ever. bench/run measures its memory, CPU
 * time and stripped size as the floor for the daemon's. Links only libc.
 *
 *   baseline_idle [PERIOD_US]      (default 5000)
 */
#include <stdlib.h>
#include <sys/select.h>

int main(int argc, char** argv) {
    const long period_us = argc > 1 ? strtol(argv[1], NULL, 10) : 5000;
    for (;;) {
        struct timeval timeout = {period_us / 1000000, period_us % 1000000};
        (void)select(0, NULL, NULL, NULL, &timeout);
    }
}
