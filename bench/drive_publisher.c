/* Publishes drive commands (QoS 0) to one topic, paced by absolute deadlines or as
 * fast as the socket takes them, and writes the wall-clock time of each publish,
 * one per line, to TIMES (the trace's clock, so the two can be compared).
 *   drive_publisher HOST PORT USER PASSWORD TOPIC RATE COUNT TIMES
 * RATE is messages per second, 0 for no pacing. The drive value cycles through
 * 60..99 so that every command changes the output. */
#include <errno.h>
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench_client.h"

static void add_ns(struct timespec *t, long long ns)
{
    t->tv_sec += (time_t)(ns / 1000000000);
    t->tv_nsec += (long)(ns % 1000000000);
    if (t->tv_nsec >= 1000000000) {
        t->tv_sec += 1;
        t->tv_nsec -= 1000000000;
    }
}

/* A deadline already passed costs no system call: behind schedule, the
 * publisher catches up as fast as it can publish. */
static void sleep_until(const struct timespec *t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > t->tv_sec || (now.tv_sec == t->tv_sec && now.tv_nsec >= t->tv_nsec)) {
        return;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, t, NULL) == EINTR) {
    }
}

static void flush_out(struct mosquitto *mosq)
{
    while (mosquitto_want_write(mosq)) {
        if (mosquitto_loop_write(mosq, 1) != MOSQ_ERR_SUCCESS) {
            return;
        }
    }
}

int main(int argc, char **argv)
{
    if (argc != 9) {
        fprintf(stderr, "usage: drive_publisher HOST PORT USER PASSWORD TOPIC RATE COUNT TIMES\n");
        return 2;
    }
    const double rate = atof(argv[6]);
    const long count = atol(argv[7]);
    double *times = malloc(sizeof(double) * (size_t)(count > 0 ? count : 1));
    if (times == NULL) {
        return 1;
    }

    struct mosquitto *mosq = bench_client(argv[3], argv[4]);
    if (mosq == NULL) {
        return 1;
    }
    if (mosquitto_connect(mosq, argv[1], atoi(argv[2]), 600) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "drive_publisher: cannot connect\n");
        return 1;
    }
    /* the CONNACK before the first message */
    for (int i = 0; i < 20; ++i) {
        mosquitto_loop(mosq, 50, 1);
    }

    const long long expiry = (long long)time(NULL) + 86400;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 0; i < count; ++i) {
        char payload[256];
        int n = snprintf(payload, sizeof payload,
                         "{\"head\":{\"message_type\":3},\"body\":{\"token\":\"bench-token\","
                         "\"token_time\":\"%lld\",\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":%ld},"
                         "\"pin_setctrl\":{}}}",
                         expiry, 60 + i % 40);
        if (rate > 0) {
            sleep_until(&next);
            add_ns(&next, (long long)(1e9 / rate));
        }
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        times[i] = (double)now.tv_sec + (double)now.tv_nsec / 1e9;
        int rc = mosquitto_publish(mosq, NULL, argv[5], n, payload, 0, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "drive_publisher: publish %ld: %s\n", i, mosquitto_strerror(rc));
            return 1;
        }
        flush_out(mosq);
        if (i % 1000 == 999) {
            mosquitto_loop(mosq, 0, 1);
        }
    }
    flush_out(mosq);
    mosquitto_disconnect(mosq);
    flush_out(mosq);

    FILE *out = fopen(argv[8], "w");
    if (out == NULL) {
        perror("drive_publisher: times");
        return 1;
    }
    for (long i = 0; i < count; ++i) {
        fprintf(out, "%.6f\n", times[i]);
    }
    fclose(out);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    free(times);
    return 0;
}
