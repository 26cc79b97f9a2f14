// The device id, the model code it carries and the four topic names.
#pragma once

#include <string>

// ---- Id and topics ----

inline constexpr int k_device_id_len = 14;          // the id's characters; topics are sized for it
inline constexpr int k_device_topic_len = 8 + k_device_id_len + 1;  // "app2dev/" + id + zero
inline constexpr int k_device_model_bucket_count = 10;

// The id in use: points into the id file's buffer or into buffer_device_change_fail.
// Written once during start-up, read-only afterwards.
extern char *g_device_id;
// 1 when the model code is unknown; the topics then carry fourteen zeros.
extern unsigned char g_device_name_exists;
extern char g_app2dev_topic[k_device_topic_len];
extern char g_dev2app_topic[k_device_topic_len];
extern char g_pure_topic[k_device_id_len + 1];
extern char g_ser2dev_topic[k_device_topic_len];

// 1 to 14 characters, each an ASCII letter, a digit, '-' or '_': what a new id
// must be, so that it is safe in topics, file names, the settings request and
// the camera page address.
bool device_id_valid(const char *id);
// True when the first line of an id file or a backup forms valid topics: after
// its line end is cut, and anything beyond 14 characters (as the topics cut it),
// what is left is a valid id.
bool device_id_line_usable(const char *line);

// Sets g_device_id from device_inspect; always 0 (it waits until it has an id).
int device_id_file_init(void);
// The first line of the id file, or the newest usable backup's when the file is
// missing, empty or holds an id that cannot form topics; with neither it polls
// once a second, for ever.
char *device_inspect(void);
char *device_id_function(void);
// One look without waiting, for the tools beside the controller: the id file's
// usable id, else the newest usable backup's; null when there is neither.
char *device_id_read_once(void);
// The model number the id's code selects (101 ... 401), 0 for an unknown code.
int device_model_of(const char *id);
// Model set-up through device_init, the 10 s pause, the four topics; always 0.
int device_mqtt_topic_init(void);

// The id alone (the pure topic), as sent to the settings service and used in replies.
char *mqtt_topic_pure_number(void);
char *mqtt_topic_app2dev_number(void);
char *mqtt_topic_dev2app_number(void);
char *mqtt_topic_ser2dev_number(void);

// The first line of version.conf, read afresh on every call; null when the file
// is missing or empty. Called from the heartbeat thread alone.
char *program_version(void);
// The same text, "" when program_version gives none; without its log lines, and
// safe on any thread.
std::string program_version_text(void);

// The model-code lookup: a chained hash table, built once during start-up.
struct HashEntry {
    const char *key;  // referenced, not copied
    int value;
    HashEntry *next;
};
struct HashTable {
    HashEntry **buckets;
    int size;
};

// A table of `size` empty buckets, or null when an allocation fails or size < 1.
HashTable *createHashTable(int size);
// Releases the table, its entries and buckets (not the keys). Null is allowed.
void freeHashTable(HashTable *table);
// key bytes folded as value * 32 + byte modulo 2^32, then modulo size.
unsigned int hash(const char *key, unsigned int size);
// New entry at the head of the key's chain; an entry with the same key is not looked for.
void insert(HashTable *table, const char *key, int value);
// The value of the first entry in the key's chain with an equal key, or -1.
int find(HashTable *table, const char *key);
// The nine model codes "0101".."0401" with their indexes 1..9.
void hash_insert_init(HashTable *table);
// Sets up the model that the index selects (device_init) or marks it unknown; always 0.
int device_judg(int index, const char *code);
