// The zlog calls: one logger per process, set up by zlog_init from a
// configuration file and torn down by zlog_fini. One mutex covers set-up,
// tear-down and every record, so any thread may log at any time and each
// record reaches its outputs whole before the call returns.
#include "zlog.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "zlog_internal.h"
#include "zlog_test_hooks.h"

using namespace zlog_internal;

struct zlog_category_s {
    std::string name;
    std::vector<size_t> rules;  // the rules naming this category or "*"
};

namespace {

struct logger_state {
    config conf;
    std::vector<std::unique_ptr<zlog_category_s>> categories;
    std::vector<char> message;  // the caller's text, formatted once per record
    std::string line;           // the record in one rule's format
    time_t local_sec = -1;      // the second that local holds, broken down once
    struct tm local {};
};

// The disk budget of the log files in MiB, as CAR_LOG_MAX_MB gives it.
constexpr unsigned long long k_default_budget_mb = 200;
constexpr unsigned long long k_max_budget_mb = 100000;

std::mutex s_mutex;
std::unique_ptr<logger_state> s_state;  // guarded by s_mutex; null while down
std::atomic<zlog_sim_clock_fn> s_clock{nullptr};

void clock_now(struct timespec *ts)
{
    zlog_sim_clock_fn fn = s_clock.load();
    if (fn) {
        fn(ts);
    } else {
        clock_gettime(CLOCK_REALTIME, ts);
    }
}

unsigned long long budget_mb()
{
    const char *text = std::getenv("CAR_LOG_MAX_MB");
    if (!text || !*text) {
        return k_default_budget_mb;
    }
    unsigned long long mb = 0;
    if (!parse_digits(text, k_max_budget_mb, &mb) || mb == 0) {
        std::fprintf(stderr, "zlog: CAR_LOG_MAX_MB must be 1..%llu MiB, %llu taken\n", k_max_budget_mb,
                     k_default_budget_mb);
        return k_default_budget_mb;
    }
    return mb;
}

// The files share the budget equally.
void share_budget(config *conf, unsigned long long mb)
{
    if (conf->files.empty()) {
        return;
    }
    off_t each = static_cast<off_t>(mb * 1024 * 1024 / conf->files.size());
    for (log_file &f : conf->files) {
        f.budget = each;
    }
}

// Records come many to the second: the broken-down time is worked out once per second.
const struct tm &local_time(logger_state *st, time_t sec)
{
    if (sec != st->local_sec) {
        localtime_r(&sec, &st->local);
        st->local_sec = sec;
    }
    return st->local;
}

// A handle from before the last zlog_fini is not dereferenced: it is only
// compared with the live ones.
bool is_live(const logger_state &st, const zlog_category_t *category)
{
    for (const auto &c : st.categories) {
        if (c.get() == category) {
            return true;
        }
    }
    return false;
}

// Whether the text holds no directive but plain %d, %s and %%.
bool plain_directives(const char *fmt)
{
    for (const char *p = fmt; *p; ++p) {
        if (*p == '%') {
            ++p;
            if (*p != 'd' && *p != 's' && *p != '%') {
                return false;
            }
        }
    }
    return true;
}

// What vsnprintf would make of such a text, without its set-up on every call:
// nearly every record of the controller is one.
size_t format_plain(std::vector<char> &buf, size_t cap, const char *fmt, va_list args)
{
    size_t n = 0;
    auto put = [&](const char *text, size_t len) {
        len = std::min(len, cap - n);
        if (n + len + 1 > buf.size()) {
            buf.resize(std::max(buf.size() * 2, n + len + 1));
        }
        std::memcpy(buf.data() + n, text, len);
        n += len;
    };
    va_list ap;
    va_copy(ap, args);
    const char *run = fmt;
    const char *p = fmt;
    for (; *p; ++p) {
        if (*p != '%') {
            continue;
        }
        put(run, static_cast<size_t>(p - run));
        ++p;
        if (*p == 'd') {
            char digits[16];
            auto done = std::to_chars(digits, digits + sizeof digits, va_arg(ap, int));
            put(digits, static_cast<size_t>(done.ptr - digits));
        } else if (*p == 's') {
            const char *text = va_arg(ap, const char *);
            text = text ? text : "(null)";
            put(text, std::strlen(text));
        } else {
            put("%", 1);
        }
        run = p + 1;
    }
    put(run, static_cast<size_t>(p - run));
    va_end(ap);
    buf[n] = '\0';
    return n;
}

// Formats the caller's text into st->message, at most one byte past buffer max
// so that the record cut still sees it is too long. Returns its length.
size_t format_message(logger_state *st, const char *fmt, va_list args)
{
    std::vector<char> &buf = st->message;
    size_t start_size = std::max<size_t>(st->conf.buf_min, 64);
    if (buf.size() < start_size) {
        buf.resize(start_size);
    }
    if (plain_directives(fmt)) {
        size_t cap = st->conf.buf_max != 0 ? st->conf.buf_max + 1 : static_cast<size_t>(-1) / 2;
        return format_plain(buf, cap, fmt, args);
    }
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buf.data(), buf.size(), fmt, copy);
    va_end(copy);
    if (n < 0) {
        return 0;
    }
    size_t want = static_cast<size_t>(n);
    if (st->conf.buf_max != 0 && want > st->conf.buf_max + 1) {
        want = st->conf.buf_max + 1;
    }
    if (want >= buf.size()) {
        buf.resize(want + 1);
        va_copy(copy, args);
        std::vsnprintf(buf.data(), buf.size(), fmt, copy);
        va_end(copy);
    }
    return std::min(static_cast<size_t>(n), buf.size() - 1);
}

void emit(logger_state *st, const rule &r, const record &rec)
{
    const format &f = st->conf.formats[r.format_index];
    st->line.clear();
    format_render(f, rec, &st->line);
    record_cut(&st->line, st->conf.buf_max, f.ends_with_newline);
    switch (r.out) {
    case output_kind::to_stdout: write_all(1, st->line.data(), st->line.size()); break;
    case output_kind::to_stderr: write_all(2, st->line.data(), st->line.size()); break;
    case output_kind::file:
        file_write(&st->conf.files[r.file_index], st->line.data(), st->line.size(), *rec.local);
        break;
    }
}

// After an outsized record the buffers go back to buffer min.
void shrink_buffers(logger_state *st)
{
    size_t keep = std::max<size_t>(st->conf.buf_min, 64);
    if (st->message.size() > keep) {
        std::vector<char>(keep).swap(st->message);
    }
    if (st->line.capacity() > keep) {
        std::string().swap(st->line);
        st->line.reserve(keep);
    }
}

}  // namespace

extern "C" {

int zlog_init(const char *config)
{
    return zlog_init_trusting(config, nullptr);
}

int zlog_init_trusting(const char *config, const char *trusted)
{
    if (!config) {
        return -1;
    }
    try {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_state) {
            std::fprintf(stderr, "zlog: already initialised\n");
            return -1;
        }
        tzset();  // a TZ set since the last record counts for the next one
        const char *root = std::getenv("CAR_ROOT");
        auto st = std::make_unique<logger_state>();
        if (config_load(config, root ? root : "", trusted ? trusted : "", &st->conf) != 0) {
            return -1;
        }
        share_budget(&st->conf, budget_mb());
        st->line.reserve(std::max<size_t>(st->conf.buf_min, 64));
        s_state = std::move(st);
        return 0;
    } catch (...) {
        return -1;
    }
}

zlog_category_t *zlog_get_category(const char *cname)
{
    if (!cname) {
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!s_state) {
            return nullptr;
        }
        for (const auto &c : s_state->categories) {
            if (c->name == cname) {
                return c.get();
            }
        }
        auto c = std::make_unique<zlog_category_s>();
        c->name = cname;
        const std::vector<rule> &rules = s_state->conf.rules;
        for (size_t i = 0; i < rules.size(); ++i) {
            if (rules[i].category == "*" || rules[i].category == c->name) {
                c->rules.push_back(i);
            }
        }
        s_state->categories.push_back(std::move(c));
        return s_state->categories.back().get();
    } catch (...) {
        return nullptr;
    }
}

void zlog_fini(void)
{
    try {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!s_state) {
            return;
        }
        for (log_file &f : s_state->conf.files) {
            file_close(&f);
        }
        s_state.reset();
    } catch (...) {
        // Only the mutex can throw, and then there is nothing to close safely.
    }
}

void vzlog(zlog_category_t *category,
           const char *file, size_t filelen,
           const char *func, size_t funclen,
           long line, int level,
           const char *format, va_list args)
{
    if (!category || !format) {
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(s_mutex);
        logger_state *st = s_state.get();
        if (!st || !is_live(*st, category)) {
            return;
        }
        const std::vector<rule> &rules = st->conf.rules;
        // category->rules holds only the rules naming this category or "*".
        bool wanted = std::any_of(category->rules.begin(), category->rules.end(),
                                  [&](size_t i) { return level_takes(rules[i], level); });
        if (!wanted) {
            return;
        }
        struct timespec now;
        clock_now(&now);
        size_t len = format_message(st, format, args);
        const record rec{category->name,
                         file ? std::string_view(file, filelen) : std::string_view(),
                         func ? std::string_view(func, funclen) : std::string_view(),
                         line,
                         level,
                         now,
                         &local_time(st, now.tv_sec),
                         std::string_view(st->message.data(), len)};
        for (size_t i : category->rules) {
            if (level_takes(rules[i], level)) {
                emit(st, rules[i], rec);
            }
        }
        shrink_buffers(st);
    } catch (...) {
        // A record that cannot be built is lost; the caller carries on.
    }
}

void zlog(zlog_category_t *category,
          const char *file, size_t filelen,
          const char *func, size_t funclen,
          long line, int level,
          const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vzlog(category, file, filelen, func, funclen, line, level, format, args);
    va_end(args);
}

void zlog_sim_set_clock(zlog_sim_clock_fn fn)
{
    s_clock.store(fn);
}

unsigned long long zlog_sim_dropped_records(void)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    unsigned long long n = 0;
    if (s_state) {
        for (const log_file &f : s_state->conf.files) {
            n += f.dropped_total;
        }
    }
    return n;
}

}  // extern "C"
