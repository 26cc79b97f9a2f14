/* The libmosquitto client of the whole-process benchmark's own tools. */
#pragma once

#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A new client with the given credentials, or NULL. A password "-" is taken
   from BENCH_MQTT_PASSWORD, so that a broker's own password stays off the
   command line. */
static inline struct mosquitto *bench_client(const char *user, const char *password)
{
    if (strcmp(password, "-") == 0) {
        password = getenv("BENCH_MQTT_PASSWORD");
        if (password == NULL) {
            fprintf(stderr, "BENCH_MQTT_PASSWORD is not set\n");
            return NULL;
        }
    }
    mosquitto_lib_init();
    struct mosquitto *mosq = mosquitto_new(NULL, true, NULL);
    if (mosq == NULL) {
        fprintf(stderr, "cannot create an MQTT client\n");
        return NULL;
    }
    mosquitto_username_pw_set(mosq, user, password);
    /* the publisher's small packets go out at once: the latency measured is the
       broker's and the receiver's, not a stall of the measuring side */
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    return mosq;
}
