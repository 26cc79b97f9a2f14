/* The libmosquitto client of the whole-process benchmark's own tools. */
#pragma once

#include <mosquitto.h>
#include <stdio.h>

/* A new client with the given credentials, or NULL. */
static inline struct mosquitto *bench_client(const char *user, const char *password)
{
    mosquitto_lib_init();
    struct mosquitto *mosq = mosquitto_new(NULL, true, NULL);
    if (mosq == NULL) {
        fprintf(stderr, "cannot create an MQTT client\n");
        return NULL;
    }
    mosquitto_username_pw_set(mosq, user, password);
    return mosq;
}
