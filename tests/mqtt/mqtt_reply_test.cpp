// The outgoing envelope and the printing of trees, without a broker.
#include "mqtt/mqtt_reply.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>

#include "mqtt/mqtt_init.h"

namespace {

std::string printed(const cJSON *tree, unsigned flags = k_json_logged)
{
    const json_text_ptr text = json_print(tree, flags);
    return text ? text.get() : "<null>";
}

TEST(MqttReplyTest, EnvelopeHasTheBodyFirstAndTheTypeInTheHead)
{
    for (int type : {1, 3003, 3004, 2006, -7}) {
        const json_ptr reply = make_reply(type);
        ASSERT_TRUE(reply);
        cJSON *body = reply_body(reply.get());
        ASSERT_TRUE(cJSON_IsObject(body)) << type;
        EXPECT_EQ(printed(reply.get()), "{\"body\":{},\"head\":{\"message_type\":" + std::to_string(type) + "}}");
        // members added afterwards land in the body, still ahead of the head
        cJSON_AddStringToObject(body, "wifi_ssid", "lurno");
        EXPECT_EQ(printed(reply.get()),
                  "{\"body\":{\"wifi_ssid\":\"lurno\"},\"head\":{\"message_type\":" + std::to_string(type) + "}}");
    }
}

TEST(MqttReplyTest, PrintingKeepsTheRequestedLayout)
{
    const json_ptr reply = make_reply(3003);
    const std::string compact = printed(reply.get());
    const std::string formatted = printed(reply.get(), k_json_formatted);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_NE(formatted.find("\n\t\"head\""), std::string::npos) << formatted;
    EXPECT_EQ(printed(reply.get(), k_json_quiet), compact);
}

TEST(MqttReplyTest, NothingIsPrintedOrSentForAMissingTree)
{
    EXPECT_EQ(printed(nullptr), "<null>");
    EXPECT_EQ(reply_body(nullptr), nullptr);
    // what the builders rely on when an envelope could not be made
    EXPECT_EQ(cJSON_AddStringToObject(reply_body(nullptr), "wifi_ssid", "lurno"), nullptr);
    const json_ptr no_body(cJSON_CreateObject());
    EXPECT_EQ(reply_body(no_body.get()), nullptr);
    EXPECT_EQ(mqtt_publish_json("dev2app/x", nullptr), MOSQ_ERR_NOMEM);
    // a tree that prints is handed to the session, which refuses it without a client
    ASSERT_EQ(mosq, nullptr);
    const json_ptr reply = make_reply(1);
    EXPECT_EQ(mqtt_publish_json("dev2app/x", reply.get()), MOSQ_ERR_INVAL);
}

}  // namespace
