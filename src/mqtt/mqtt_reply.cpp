/*
 * Builds a reply envelope as a cJSON tree whose body the caller fills, then prints it and passes
 * the text to mqtt_publish; tree and text are freed by their owning pointers.
 */
#include "mqtt/mqtt_reply.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"

void json_deleter::operator()(cJSON *tree) const
{
    cJSON_Delete(tree);
}

void json_text_deleter::operator()(char *text) const
{
    cJSON_free(text);
}

json_ptr make_reply(int message_type)
{
    json_ptr root(cJSON_CreateObject());
    if (!root) {
        return nullptr;
    }
    cJSON *body = cJSON_AddObjectToObject(root.get(), "body");
    cJSON *head = cJSON_AddObjectToObject(root.get(), "head");
    // Both objects already hang from root, so returning here frees the half-built tree as well.
    if (body == nullptr || head == nullptr || cJSON_AddNumberToObject(head, "message_type", message_type) == nullptr) {
        return nullptr;
    }
    return root;
}

cJSON *reply_body(const cJSON *reply)
{
    // Borrowed pointer: the reply still owns the body, which dies with it.
    return reply == nullptr ? nullptr : cJSON_GetObjectItemCaseSensitive(reply, "body");
}

json_text_ptr json_print(const cJSON *tree, unsigned flags)
{
    if (tree == nullptr) {
        return nullptr;
    }
    return json_text_ptr((flags & k_json_formatted) != 0 ? cJSON_Print(tree) : cJSON_PrintUnformatted(tree));
}

int mqtt_publish_json(const char *topic, const cJSON *tree, unsigned flags)
{
    const json_text_ptr text = json_print(tree, flags);
    if (!text) {
        return MOSQ_ERR_NOMEM;
    }
    // Layout and logging are separate bits: flags 2 prints compact, 3 indented, and neither is
    // logged.
    if ((flags & k_json_quiet) == 0) {
        my_zlog_debug("%s", text.get());
    }
    return mqtt_publish(topic, text.get());
}
