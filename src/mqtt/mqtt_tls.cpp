#include "mqtt/mqtt_tls.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/settings.h"

namespace {

// Enough for the reasons of one failed handshake.
constexpr std::size_t k_reason_max = 512;

struct ctx_deleter {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_deleter>;

// What the running handshake came to. Written inside the library's network loop
// on the MQTT thread; the lock keeps a publishing thread's log call honest.
std::mutex s_guard;
std::string s_verify;   // the certificate check's first complaint
std::string s_library;  // the TLS library's first error, as the MQTT library logged it
std::string s_alert;    // an alert the broker sent
std::atomic<bool> s_done{false};

void note(std::string *where, const std::string &text)
{
    std::lock_guard<std::mutex> hold(s_guard);
    if (where->empty()) {
        *where = text.substr(0, k_reason_max);
    }
}

// The oldest error on the TLS library's queue, in its words; the queue is emptied.
std::string library_error(const char *fallback)
{
    // The code is taken before the clearing, which would discard it. An empty queue gives 0, and
    // then the caller's fallback is the text.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

int on_verify(int ok, X509_STORE_CTX *store)
{
    if (!ok) {
        note(&s_verify, std::string("certificate verify failed: ") +
                            X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    }
    return ok;
}

void on_info(const SSL *, int where, int value)
{
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
        s_done = true;
    } else if ((where & SSL_CB_ALERT) != 0 && (where & SSL_CB_READ) != 0) {
        note(&s_alert, std::string("the broker's alert: ") + SSL_alert_desc_string_long(value));
    }
}

// The MQTT library logs the TLS library's errors as it empties their queue;
// the first one is the reason.
void on_library_log(struct mosquitto *, void *, int level, const char *text)
{
    if (level == MOSQ_LOG_ERR && text != nullptr && std::strncmp(text, "OpenSSL Error", 13) == 0) {
        const char *colon = std::strstr(text, ": ");
        note(&s_library, colon != nullptr ? colon + 2 : text);
    }
}

bool is_ip_literal(const std::string &host)
{
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

ctx_ptr make_context(const std::string &host)
{
    ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        note(&s_library, library_error("no TLS context"));
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, on_verify);
    SSL_CTX_set_info_callback(ctx.get(), on_info);
    if (SSL_CTX_load_verify_locations(ctx.get(), g_settings.mqtt_ca_file.c_str(), nullptr) != 1) {
        note(&s_library, "CA " + g_settings.mqtt_ca_file + ": " + library_error("cannot be read"));
        return nullptr;
    }
    if (!g_settings.mqtt_cert_file.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), g_settings.mqtt_cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), g_settings.mqtt_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1) {
            note(&s_library, "client certificate " + g_settings.mqtt_cert_file + ": " + library_error("cannot be used"));
            return nullptr;
        }
    }
    // The name the broker's certificate must carry: the host as configured.
    // Every session made from this context checks it (X509_check_host and
    // X509_check_ip_asc inside the chain's verification).
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx.get());
    if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    return ctx;
}

}  // namespace

int mqtt_tls_set(struct mosquitto *client, const std::string &host)
{
    {
        std::lock_guard<std::mutex> hold(s_guard);
        s_verify.clear();
        s_library.clear();
        s_alert.clear();
    }
    s_done = false;
    mosquitto_log_callback_set(client, on_library_log);
    ERR_clear_error();
    ctx_ptr ctx = make_context(host);
    if (!ctx) {
        return MOSQ_ERR_TLS;
    }
    // Our context as it is, none of the library's defaults on top (which would
    // replace the certificate check with the library's own host-name check).
    int rc = mosquitto_int_option(client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_void_option(client, MOSQ_OPT_SSL_CTX, ctx.get());  // the library holds its own reference
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_tls_insecure_set(client, false);
    }
    return rc;
}

bool mqtt_tls_handshake_done(void)
{
    return s_done;
}

std::string mqtt_tls_failure(const std::string &fallback)
{
    std::lock_guard<std::mutex> hold(s_guard);
    if (!s_verify.empty()) {
        return s_verify;
    }
    if (!s_library.empty()) {
        return "handshake failed: " + s_library;
    }
    if (!s_alert.empty()) {
        return "handshake failed: " + s_alert;
    }
    return "handshake failed: " + fallback;
}
