/* The same reading through libmodbus: one modbus_read_registers of register
 * 0x0000 at address 1, timed, one line per read in microseconds.
 *   bench_libmodbus DEVICE COUNT */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <modbus.h>

/* Opens the serial port once and reuses that connection for the whole loop, so the set-up cost
   stays out of the figures. */
static long long now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* The division drops the part below a microsecond: 2 s and 3500999 ns give 2003500. */
    return (long long)t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bench_libmodbus DEVICE COUNT\n");
        return 2;
    }
    modbus_t *ctx = modbus_new_rtu(argv[1], 9600, 'N', 8, 1);
    /* The order matters: a null context stops the chain before it is used. */
    if (ctx == NULL || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "libmodbus: %s\n", modbus_strerror(errno));
        return 1;
    }
    const int count = atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        uint16_t value = 0;
        const long long start = now_us();
        const int got = modbus_read_registers(ctx, 0, 1, &value);
        /* Taken before the result is checked, so printing is not timed. */
        const long long us = now_us() - start;
        /* A failed read does not end the run. */
        if (got != 1) fprintf(stderr, "failed %s\n", modbus_strerror(errno));
        else fprintf(stderr, "%lld %u\n", us, value);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
