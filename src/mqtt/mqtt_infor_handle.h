// The message envelope {"head":{"message_type":N},"body":{...}}, its checks, the
// routing of incoming messages by type, and the drive (3) and pin (4) commands.
#pragma once

#include <cstdint>

struct cJSON;

// Type of the last well-formed message (written by the dispatcher only).
extern int32_t g_message_type;

// 0 for a well-formed envelope, whatever its type; 1 when "body" is missing or not
// an object; 3 when "head" is not an object or its "message_type" is not a number.
// Routes the message; the idle-stop count restarts only for an accepted one: a
// known type, from a topic it is taken on, whose gate (where it has one) passed.
// topic is the one it came on (null: none known); a type that only the
// verification service may send is dropped from any other topic.
// Runs on the MQTT thread; handlers keep no reference into the tree.
int device_message_receive(cJSON *root, const char *topic);

// True when a message on this topic may carry the verification service's verdict:
// only ser2dev/<id>, unless CAR_VERDICT_ANY_TOPIC=1 lets either command topic do.
bool message_from_verifier(const char *topic);

// Drive command: pwm_ctrl's type, mode and val (low 8 bits each) into g_valt and
// on to the current model's drive change.
void message_3(cJSON *body);
// Pin command: pin_setctrl's pin and val (0 or 1) to the pin writers.
void message_4(cJSON *body);

// One row of the routing table: a message type, its handler (given the body), the
// debug text logged after it, whether only the verification service may send
// it, and the gate it must pass first (the token check of the control commands;
// null for none). The table ends with type -1.
using message_handler_t = void (*)(cJSON *body);
using message_gate_t = bool (*)(cJSON *body);
struct message_route {
    int type;
    message_handler_t handler;
    const char *done_text;
    bool verifier_only = false;
    message_gate_t gate = nullptr;
};
extern const message_route message_routes[];

// The envelope's numeric type: the number cut toward zero and clamped to 32 bits.
int32_t json_number_int32(const cJSON *number);
// A command member: its integer value when it is a number, 1 for true, else 0.
int32_t json_member_int32(const cJSON *item);
