// The outgoing message envelope {"body":{...},"head":{"message_type":N}}, the
// owners of cJSON trees and printed texts, and the one way a tree is published.
#pragma once

#include <memory>

struct cJSON;

// Owns a cJSON tree: cJSON_Delete when it goes.
struct json_deleter {
    void operator()(cJSON *tree) const;
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Owns a text printed by cJSON: cJSON_free when it goes.
struct json_text_deleter {
    void operator()(char *text) const;
};
using json_text_ptr = std::unique_ptr<char, json_text_deleter>;

// A new envelope of the given type: an empty "body" object, then "head" with the
// numeric "message_type". Null when any part of it cannot be made.
//
// A failed allocation needs no check at the caller: the body of a null reply is
// null, cJSON's additions to a null object do nothing, and a null tree is never
// printed or sent.
json_ptr make_reply(int message_type);

// The envelope's "body" object; null for a null tree or one without a body.
cJSON *reply_body(const cJSON *reply);

// How a tree is printed and whether its text goes to the log.
enum json_publish_flags : unsigned {
    k_json_logged = 0,         // compact, and the text logged at debug level first
    k_json_formatted = 1u << 0, // cJSON's formatted (indented) layout
    k_json_quiet = 1u << 1,     // not logged: the text carries a secret
};

// The tree as text; null for a null tree or when printing fails.
json_text_ptr json_print(const cJSON *tree, unsigned flags = k_json_logged);

// Prints the tree, logs "%s" with the text at debug level unless quiet, and
// publishes it on the topic (QoS 0, not retained). Nothing is sent when the tree
// is null or cannot be printed (MOSQ_ERR_NOMEM then); else the publish result.
int mqtt_publish_json(const char *topic, const cJSON *tree, unsigned flags = k_json_logged);
