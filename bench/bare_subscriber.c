/* The limit the controller is measured against: a libmosquitto subscriber that
 * does nothing but append one time-stamped line per message to a file, with one
 * write each, as the simulated board writes its trace.
 *   bare_subscriber HOST PORT USER PASSWORD TOPIC OUTPUT
 * Prints "ready" on standard output once the subscription is acknowledged. */
#include <fcntl.h>
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bench_client.h"

static int s_out = -1;
static const char *s_topic;

static void on_connect(struct mosquitto *mosq, void *obj, int rc)
{
    (void)obj;
    if (rc == 0) {
        mosquitto_subscribe(mosq, NULL, s_topic, 0);
    }
}

static void on_subscribe(struct mosquitto *mosq, void *obj, int mid, int count, const int *qos)
{
    (void)mosq, (void)obj, (void)mid, (void)count, (void)qos;
    printf("ready\n");
    fflush(stdout);
}

static void on_message(struct mosquitto *mosq, void *obj, const struct mosquitto_message *msg)
{
    (void)mosq, (void)obj;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[64];
    int n = snprintf(line, sizeof line, "%lld.%06ld message %d\n", (long long)now.tv_sec,
                     now.tv_nsec / 1000, msg->payloadlen);
    if (write(s_out, line, (size_t)n) != n) {
        perror("bare_subscriber: write");
    }
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: bare_subscriber HOST PORT USER PASSWORD TOPIC OUTPUT\n");
        return 2;
    }
    s_topic = argv[5];
    s_out = open(argv[6], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (s_out < 0) {
        perror("bare_subscriber: open");
        return 1;
    }
    struct mosquitto *mosq = bench_client(argv[3], argv[4]);
    if (mosq == NULL) {
        return 1;
    }
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_subscribe_callback_set(mosq, on_subscribe);
    mosquitto_message_callback_set(mosq, on_message);
    if (mosquitto_connect(mosq, argv[1], atoi(argv[2]), 60) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "bare_subscriber: cannot connect\n");
        return 1;
    }
    int rc = mosquitto_loop_forever(mosq, -1, 1);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return rc == MOSQ_ERR_SUCCESS ? 0 : 1;
}
