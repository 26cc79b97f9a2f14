// The configuration file in zlog's syntax. Every error is reported on stderr
// with its line; with strict init (the default) any error fails the load,
// otherwise the faulty line is skipped. Sections may come in any order.
//
//   [global]   strict init = true|false, buffer min = SIZE, buffer max = SIZE
//              (0: no limit), default format = "pattern", file perms = 600
//   [formats]  name = "pattern"
//   [rules]    category.LEVEL  output [, rotation] [; format]
//              category: a name or *; LEVEL: *, NAME (that level and above),
//              =NAME (only), !NAME (all but), names in any case;
//              output: "file path", >stdout or >stderr;
//              rotation (files only): ND, or SIZE [* COUNT]
//   #          starts a comment outside double quotes
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zlog_internal.h"

namespace zlog_internal {

namespace {

// zlog's own default when the configuration names no default format.
constexpr const char k_builtin_default_format[] = "%d %V [%p:%F:%L] %m%n";

// "#" starts a comment unless it is inside double quotes.
std::string_view strip_comment(std::string_view line)
{
    // Each double quote flips the state and there is no escape for one. In `a.* "x#y" # note` the
    // first # lies between quotes and stays, and the second one ends the text.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == '#' && !quoted) {
            return line.substr(0, i);
        }
    }
    return line;
}

// Key text with every run of blanks made one space: "strict   init" is "strict init".
std::string normalise_key(std::string_view key)
{
    // Leading blanks are dropped because out is still empty then. A trailing run would leave one
    // space, so the caller passes trimmed text.
    std::string out;
    for (char c : key) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') {
                out += ' ';
            }
        } else {
            out += c;
        }
    }
    return out;
}

// A rule waiting for the end of the file, when every format is known.
struct pending_rule {
    // Only the category, operator, level and output kind are filled in while parsing; file_index
    // and format_index keep their zeros until resolve_rules turns the two texts below into
    // indexes.
    rule r;
    std::string format_name;  // empty: the default format
    std::string path;         // as written
    rotation rot;
    int line_no = 0;
};

enum class section { none, global, formats, rules, unknown };

// State of one load. The handlers write settings and formats straight into conf, but rules wait in
// pending. An error is counted rather than thrown, so the load goes on and reports the later ones
// too.
struct parser {
    const char *conf_path = "";
    config *conf = nullptr;
    int line_no = 0;
    int errors = 0;
    section sec = section::none;
    std::vector<pending_rule> pending;

    // The line is a parameter because resolve_rules reports rules long after line_no has moved on.
    // In the attribute, this counts as argument 1, so fmt is the third. Messages longer than the
    // buffer are cut, not overrun.
    __attribute__((format(printf, 3, 4))) void error_at(int line, const char *fmt, ...)
    {
        char text[512];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(text, sizeof text, fmt, args);
        va_end(args);
        std::fprintf(stderr, "zlog: %s:%d: %s\n", conf_path, line, text);
        ++errors;
    }

    void global_line(std::string_view s);
    void format_line(std::string_view s);
    void rule_line(std::string_view s);
    void resolve_rules(const std::string &root, const std::string &trusted);
};

void parser::global_line(std::string_view s)
{
    // The first = splits the line, so a quoted pattern may hold further ones.
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) {
        error_at(line_no, "expected key = value");
        return;
    }
    std::string key = normalise_key(trim(s.substr(0, eq)));
    std::string_view value = trim(s.substr(eq + 1));
    unsigned long long size = 0;
    if (key == "strict init") {
        if (equals_nocase(value, "true")) {
            conf->strict = true;
        } else if (equals_nocase(value, "false")) {
            conf->strict = false;
        } else {
            error_at(line_no, "strict init must be true or false");
        }
    } else if (key == "buffer min" || key == "buffer max") {
        // Sizes above 1 GiB are refused, which also keeps the casts to size_t below free of loss.
        // Min is not compared with max here, since the other key may still follow; config_load
        // does that after the last line.
        if (!parse_size(value, &size) || size > (1ULL << 30)) {
            error_at(line_no, "bad size for %s", key.c_str());
        } else if (key == "buffer min") {
            conf->buf_min = static_cast<size_t>(size);
        } else {
            conf->buf_max = static_cast<size_t>(size);
        }
    } else if (key == "default format") {
        std::string pattern, why;
        if (!unquote(value, &pattern)) {
            error_at(line_no, "default format must be a quoted pattern");
        } else if (format_compile(pattern, &conf->formats[0], &why) != 0) {
            error_at(line_no, "default format: %s", why.c_str());
        }
    } else if (key == "file perms") {
        if (!parse_perms(value, &conf->perms)) {
            error_at(line_no, "file perms must be octal, like 600");
        }
    } else {
        error_at(line_no, "unknown key \"%s\" in [global]", key.c_str());
    }
}

void parser::format_line(std::string_view s)
{
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) {
        error_at(line_no, "expected name = \"pattern\"");
        return;
    }
    std::string_view name = trim(s.substr(0, eq));
    std::string pattern, why;
    if (!is_identifier(name) || !unquote(trim(s.substr(eq + 1)), &pattern)) {
        error_at(line_no, "expected name = \"pattern\"");
        return;
    }
    // Slot 0 has an empty name, which is_identifier never accepts, so no named format can collide
    // with the default.
    for (const format &f : conf->formats) {
        if (f.name == name) {
            error_at(line_no, "format %.*s defined twice", static_cast<int>(name.size()), name.data());
            return;
        }
    }
    // Compiled into a local first: a pattern in error leaves no half-built entry in conf->formats.
    format f;
    if (format_compile(pattern, &f, &why) != 0) {
        error_at(line_no, "format %.*s: %s", static_cast<int>(name.size()), name.data(), why.c_str());
        return;
    }
    f.name = name;
    conf->formats.push_back(std::move(f));
}

// Takes the line apart from left to right: selector, output, rotation, format name. A fault at any
// step returns before the push at the end, so a faulty rule leaves nothing behind but its counted
// error.
void parser::rule_line(std::string_view s)
{
    // The selector also ends at a quote or >, so `*.INFO>stdout` needs no blank in between.
    size_t cut = 0;
    while (cut < s.size() && !std::isspace(static_cast<unsigned char>(s[cut])) && s[cut] != '"' && s[cut] != '>') {
        ++cut;
    }
    std::string_view selector = s.substr(0, cut);
    std::string_view action = trim(s.substr(cut));

    pending_rule p;
    p.line_no = line_no;
    size_t dot = selector.find('.');
    std::string_view category = selector.substr(0, dot);
    if (dot == std::string_view::npos || (category != "*" && !is_identifier(category))) {
        error_at(line_no, "expected category.LEVEL before the output");
        return;
    }
    p.r.category = category;
    std::string_view level = selector.substr(dot + 1);
    if (level == "*") {
        p.r.op = selector_op::all;
    } else {
        // A bare name means that level and above; a leading = or ! changes the operator and is
        // taken off before the lookup.
        p.r.op = selector_op::at_least;
        if (!level.empty() && (level.front() == '=' || level.front() == '!')) {
            p.r.op = level.front() == '=' ? selector_op::only : selector_op::all_but;
            level.remove_prefix(1);
        }
        p.r.level = level_from_name(level);
        if (p.r.level < 0) {
            error_at(line_no, "unknown level \"%.*s\"", static_cast<int>(level.size()), level.data());
            return;
        }
    }

    std::string_view rest;
    if (!action.empty() && action.front() == '"') {
        // The path runs to the next quote, so it cannot contain one. A close at 1 means "" and is
        // refused: resolve_rules calls front() on the path and relies on it not being empty.
        size_t close = action.find('"', 1);
        if (close == std::string_view::npos || close == 1) {
            error_at(line_no, "file path must be a non-empty quoted text");
            return;
        }
        p.r.out = output_kind::file;
        p.path = action.substr(1, close - 1);
        rest = trim(action.substr(close + 1));
    } else if (action.starts_with(">stdout") || action.starts_with(">stderr")) {
        p.r.out = action.starts_with(">stdout") ? output_kind::to_stdout : output_kind::to_stderr;
        rest = action.substr(7);
        // Both output words are seven characters long. What follows must be a blank, ; or , so
        // that `>stdoutx` is not taken for >stdout.
        if (!rest.empty() && !std::isspace(static_cast<unsigned char>(rest.front())) && rest.front() != ';' &&
            rest.front() != ',') {
            error_at(line_no, "unknown output");
            return;
        }
        rest = trim(rest);
    } else {
        error_at(line_no, "unknown output: expected a quoted file path, >stdout or >stderr");
        return;
    }

    if (!rest.empty() && rest.front() == ',') {
        size_t semi = rest.find(';');
        // From `, 10MB * 5 ; plain` the semicolon is at 11, so ten characters after the comma are
        // taken and trimmed to `10MB * 5`; rest then becomes `; plain` for the format step.
        std::string_view rot = trim(rest.substr(1, semi == std::string_view::npos ? std::string_view::npos : semi - 1));
        // A comma after >stdout or >stderr gets this far on purpose of the check above, and is
        // reported here as a bad rotation.
        if (p.r.out != output_kind::file || !parse_rotation(rot, &p.rot)) {
            error_at(line_no, "bad rotation \"%.*s\"", static_cast<int>(rot.size()), rot.data());
            return;
        }
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
    }
    if (!rest.empty()) {
        std::string_view name = trim(rest.substr(1));
        if (rest.front() != ';' || !is_identifier(name)) {
            error_at(line_no, "expected \"; format name\" after the output");
            return;
        }
        p.format_name = name;
    }
    pending.push_back(std::move(p));
}

// Formats may be defined anywhere in the file, so rules are bound at the end;
// so are the paths, which take the final file perms.
void parser::resolve_rules(const std::string &root, const std::string &trusted)
{
    const std::string conf_folder = trusted;
    for (pending_rule &p : pending) {
        p.r.format_index = 0;
        if (!p.format_name.empty()) {
            // The search starts at 1 because slot 0 is the unnamed default.
            size_t i = 1;
            while (i < conf->formats.size() && conf->formats[i].name != p.format_name) {
                ++i;
            }
            if (i == conf->formats.size()) {
                error_at(p.line_no, "unknown format \"%s\"", p.format_name.c_str());
                // The rule is left out and the others are still bound; whether the load fails is
                // decided by the error count at the end of config_load.
                continue;
            }
            p.r.format_index = i;
        }
        if (p.r.out == output_kind::file) {
            // With root `/car`, `/log/a.log` becomes `/car/log/a.log`, while `log/a.log` stays
            // relative to the working directory.
            std::string path = p.path.front() == '/' ? root + p.path : p.path;
            size_t i = 0;
            // Paths are compared as text, after root is applied: `log/a.log` and `./log/a.log`
            // count as two files.
            while (i < conf->files.size() && conf->files[i].path != path) {
                ++i;
            }
            if (i == conf->files.size()) {
                // A file named by several rules is one file; its first rule's rotation counts.
                log_file f;
                f.path = path;
                f.rot = p.rot;
                f.perms = conf->perms;
                // With `/car/etc` trusted, `/car/etc/log/a.log` is reached from there part by
                // part, while `/tmp/a.log` gets its own folder `/tmp`.
                f.trusted = is_below(path, conf_folder) ? conf_folder : folder_of(path);
                conf->files.push_back(std::move(f));
            }
            // An index, not a pointer: files may still grow and move its elements.
            p.r.file_index = i;
        }
        conf->rules.push_back(std::move(p.r));
    }
}

// Appends the file's bytes to *out. On -1 errno holds the reason, which config_load prints, so
// each close on a failure path is kept from overwriting it.
int read_whole(const char *path, const std::string &trusted, std::string *out)
{
    int dir = open_folder_of(path, trusted);
    if (dir < 0) {
        return -1;
    }
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    const std::string_view name = std::string_view(path).substr(std::string_view(path).rfind('/') + 1);
    int fd = openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    close(dir);
    errno = err;
    if (fd < 0) {
        return -1;
    }
    // Run as root, the logger takes its rules (which name the files it writes)
    // only from a file root owns: another account's file could send root's
    // records anywhere.
    struct stat st;
    // The owner is read from the open descriptor, not by path, so the file checked is the very one
    // read below.
    if (fstat(fd, &st) != 0 || (geteuid() == 0 && st.st_uid != 0)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (n == 0) {
            break;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

}  // namespace

int config_load(const char *path, const std::string &root, const std::string &trusted_folder, config *out)
{
    std::string text;
    // For `conf/zlog.conf` this is `conf`; for a bare file name it is the current folder.
    const std::string trusted = trusted_folder.empty() ? folder_of(path) : trusted_folder;
    if (read_whole(path, trusted, &text) != 0) {
        std::fprintf(stderr, "zlog: cannot read %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    *out = config{};
    // Slot 0 must exist before the first line is parsed, since a default format line writes into
    // it.
    out->formats.emplace_back();
    std::string why;
    format_compile(k_builtin_default_format, &out->formats[0], &why);

    parser p;
    p.conf_path = path;
    p.conf = out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        // A view into text, which outlives the parser's use of it; the handlers copy what they
        // keep into strings.
        std::string_view line(text.data() + pos, end - pos);
        // A last line without a line end sets end to the size, so pos lands past it and the loop
        // stops.
        pos = end + 1;
        ++p.line_no;
        line = trim(strip_comment(line));
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[') {
            // A heading without its closing bracket keeps the opening one in name, matches no
            // section and is reported as unknown.
            std::string_view name = line.back() == ']' ? trim(line.substr(1, line.size() - 2)) : line;
            p.sec = name == "global" ? section::global
                    : name == "formats" ? section::formats
                    : name == "rules"   ? section::rules
                                        : section::unknown;
            if (p.sec == section::unknown) {
                p.error_at(p.line_no, "unknown section %.*s", static_cast<int>(line.size()), line.data());
            }
            continue;
        }
        switch (p.sec) {
        case section::none: p.error_at(p.line_no, "line outside any section"); break;
        case section::unknown: break;  // reported once at its heading
        case section::global: p.global_line(line); break;
        case section::formats: p.format_line(line); break;
        case section::rules: p.rule_line(line); break;
        }
    }
    // Zero means no limit, so any minimum fits it. Otherwise a minimum of 8KB over a maximum of
    // 2KB is an error, and without strict init it is lowered to 2KB.
    if (out->buf_max != 0 && out->buf_min > out->buf_max) {
        p.error_at(p.line_no, "buffer min is larger than buffer max");
        out->buf_min = out->buf_max;
    }
    // Needs all formats and the final perms, so it follows the loop, and precedes the return
    // because it can add errors.
    p.resolve_rules(root, trusted);
    // strict is read last, so `strict init = false` also covers errors on lines above it.
    return (out->strict && p.errors > 0) ? -1 : 0;
}

}  // namespace zlog_internal
