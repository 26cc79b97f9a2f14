#include "update/update_state.h"

#include <cjson/cJSON.h>

#include <array>
#include <cmath>
#include <memory>

#include "update/debian_version.h"

namespace {

struct tree_deleter {
    void operator()(cJSON *tree) const { cJSON_Delete(tree); }
};
using tree_ptr = std::unique_ptr<cJSON, tree_deleter>;

constexpr std::array<std::string_view, 8> k_states = {"idle",      "pending",  "downloading", "installing",
                                                      "verifying", "done",     "rolled_back", "failed"};
constexpr std::array<std::string_view, 4> k_finished = {"idle", "done", "rolled_back", "failed"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N> &set)
{
    for (std::string_view s : set) {
        if (s == text) {
            return true;
        }
    }
    return false;
}

bool has_space_or_control(std::string_view text)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            return true;
        }
    }
    return false;
}

update_desired malformed(std::string reason)
{
    update_desired d;
    d.what = update_desired::kind::malformed;
    d.reason = "malformed desired version: " + std::move(reason);
    return d;
}

// A member's text; "" when it is absent, null for one that is there and no text.
const char *text_member(const cJSON *object, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (item == nullptr) {
        return "";
    }
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

update_report report_of(const char *state, const update_desired &d, const std::string &running,
                        std::string reason = {})
{
    return update_report{state, d.rollout, running, d.version, std::move(reason), 0};
}

}  // namespace

update_desired update_desired_parse(std::string_view payload)
{
    if (payload.empty()) {
        return {};
    }
    if (payload.size() > k_update_desired_max_bytes) {
        return malformed("longer than " + std::to_string(k_update_desired_max_bytes) + " bytes");
    }
    const std::string copy(payload);
    const tree_ptr root(cJSON_ParseWithLength(copy.c_str(), copy.size()));
    if (!root) {
        return malformed("not JSON");
    }
    if (!cJSON_IsObject(root.get())) {
        return malformed("not a JSON object");
    }
    const cJSON *version = cJSON_GetObjectItemCaseSensitive(root.get(), "version");
    if (!cJSON_IsString(version) || version->valuestring == nullptr || version->valuestring[0] == '\0') {
        return malformed("version missing or not a string");
    }
    const std::string_view v = version->valuestring;
    if (v.size() > k_update_version_max || !debian_version_valid(v)) {
        return malformed("version is not a Debian version of at most " + std::to_string(k_update_version_max) +
                         " bytes");
    }
    const char *rollout = text_member(root.get(), "rollout");
    if (rollout == nullptr || std::string_view(rollout).size() > k_update_rollout_max ||
        has_space_or_control(rollout)) {
        return malformed("rollout must be a text of at most " + std::to_string(k_update_rollout_max) +
                         " characters without spaces");
    }
    bool downgrade = false;
    if (const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), "downgrade"); item != nullptr) {
        if (!cJSON_IsBool(item)) {
            return malformed("downgrade must be true or false");
        }
        downgrade = cJSON_IsTrue(item);
    }
    update_desired d;
    d.what = update_desired::kind::wanted;
    d.version = std::string(v);
    d.rollout = rollout;
    d.downgrade = downgrade;
    return d;
}

std::string update_report_text(const update_report &report)
{
    const tree_ptr record(cJSON_CreateObject());
    if (!record) {
        return {};
    }
    cJSON_AddStringToObject(record.get(), "state", report.state.c_str());
    cJSON_AddStringToObject(record.get(), "rollout", report.rollout.c_str());
    cJSON_AddStringToObject(record.get(), "from", report.from.c_str());
    cJSON_AddStringToObject(record.get(), "to", report.to.c_str());
    cJSON_AddStringToObject(record.get(), "reason", report.reason.c_str());
    cJSON_AddNumberToObject(record.get(), "since", static_cast<double>(report.since));
    const std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(record.get()), &cJSON_free);
    return text ? std::string(text.get()) : std::string();
}

bool update_unit_state::busy() const
{
    if (!present) {
        return false;
    }
    // a step that names no finished state: the unit carries on from it
    return !one_of(step.empty() ? std::string_view(report.state) : std::string_view(step), k_finished);
}

update_unit_state update_unit_state_parse(std::string_view text)
{
    update_unit_state unit;
    const std::string copy(text);
    const tree_ptr root(cJSON_ParseWithLength(copy.c_str(), copy.size()));
    if (!root || !cJSON_IsObject(root.get())) {
        return unit;
    }
    const char *state = text_member(root.get(), "state");
    if (state == nullptr || !one_of(std::string_view(state), k_states)) {
        return unit;
    }
    const char *members[] = {text_member(root.get(), "rollout"), text_member(root.get(), "from"),
                             text_member(root.get(), "to"), text_member(root.get(), "reason"),
                             text_member(root.get(), "step")};
    for (const char *m : members) {
        if (m == nullptr) {
            return unit;
        }
    }
    const cJSON *since = cJSON_GetObjectItemCaseSensitive(root.get(), "since");
    if (!cJSON_IsNumber(since) || !std::isfinite(since->valuedouble) || since->valuedouble < 0) {
        return unit;
    }
    unit.present = true;
    unit.report = update_report{state, members[0], members[1], members[2], members[3],
                                static_cast<long long>(since->valuedouble)};
    unit.step = members[4];
    return unit;
}

update_decision update_decide(const update_inputs &in)
{
    const update_desired &d = in.desired;
    update_decision out;
    // An update part-way is the unit's to finish, whatever is wanted meanwhile:
    // the next request waits until it has ended.
    if (in.unit.busy()) {
        out.report = in.unit.report;
        return out;
    }
    switch (d.what) {
    case update_desired::kind::none:
        out.report = in.unit.present ? in.unit.report : update_report{"idle", "", in.running, "", "", 0};
        return out;
    case update_desired::kind::malformed:
        out.report = update_report{"failed", "", in.running, "", d.reason, 0};
        return out;
    case update_desired::kind::wanted:
        break;
    }
    // Asked and answered: the unit's last word on this version and rollout stands
    // (a version rolled back here is not tried again in the same rollout).
    if (in.unit.present && in.unit.report.to == d.version && in.unit.report.rollout == d.rollout) {
        out.report = in.unit.report;
        return out;
    }
    const int order = debian_version_valid(in.running) ? debian_version_compare(d.version, in.running) : 1;
    if (order == 0) {
        out.report = report_of("done", d, in.running);
        return out;
    }
    if (order < 0 && !d.downgrade) {
        out.report = report_of("failed", d, in.running, "downgrade not allowed");
        return out;
    }
    if (!in.start_failure.empty()) {
        out.report = report_of("failed", d, in.running, in.start_failure);
        return out;
    }
    out.report = report_of("pending", d, in.running);
    out.request = in.parked && !in.held && !in.requested;
    return out;
}
