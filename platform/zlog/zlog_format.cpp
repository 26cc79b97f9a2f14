// Formats: a pattern such as "%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n" is compiled
// once into a list of items, then every record is rendered from that list.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "zlog_internal.h"

namespace zlog_internal {

namespace {

// What a plain %d prints: the date and the time to the second.
constexpr const char k_default_date[] = "%Y-%m-%d %H:%M:%S";

// A width or precision beyond this is a typing error, not a layout.
constexpr int k_max_width = 1024;

// Splits the text inside %d(...) into strftime runs and the %ms / %us digits.
void compile_date(std::string_view text, format_item *item)
{
    std::string run;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 >= text.size()) {
            run += text[i];
            continue;
        }
        std::string_view rest = text.substr(i);
        // A match wins over strftime's own %m and %u, so a month or weekday number followed
        // directly by the letter s is read as a fraction. "%S.%ms" becomes two pieces: the text
        // "%S." and three digits.
        int digits = rest.starts_with("%ms") ? 3 : rest.starts_with("%us") ? 6 : 0;
        if (digits == 0) {
            // Any other conversion, "%%" included, is strftime's.
            run += text[i];
            // Both characters are taken at once, so the second '%' of "%%" is never seen as the
            // start of a conversion: "%%ms" stays strftime text and prints "%ms".
            run += text[i + 1];
            ++i;
            continue;
        }
        // The text gathered so far goes out first to keep the pieces in pattern order.
        if (!run.empty()) {
            item->date.push_back(date_piece{run, 0, -1, {}});
            run.clear();
        }
        item->date.push_back(date_piece{"", digits, -1, {}});
        // With the loop's own step this passes the three characters of %ms or %us.
        i += 2;
    }
    if (!run.empty()) {
        item->date.push_back(date_piece{run, 0, -1, {}});
    }
}

// Reads "-", width and ".precision" after the '%'; advances *i past them.
int compile_spec(const std::string &p, size_t *i, format_item *item, std::string *why)
{
    if (*i < p.size() && p[*i] == '-') {
        item->left_align = true;
        ++*i;
    }
    while (*i < p.size() && p[*i] >= '0' && p[*i] <= '9') {
        // The limit is tested after each digit, so the value never exceeds 10249 before it is
        // refused and a long run of digits cannot overflow the int.
        item->width = item->width * 10 + (p[*i] - '0');
        ++*i;
        if (item->width > k_max_width) {
            *why = "field width too large";
            return -1;
        }
    }
    if (*i < p.size() && p[*i] == '.') {
        ++*i;
        // A '.' without digits therefore means precision 0, which cuts the item to nothing, unlike
        // the default -1, which leaves it whole.
        item->precision = 0;
        while (*i < p.size() && p[*i] >= '0' && p[*i] <= '9') {
            item->precision = item->precision * 10 + (p[*i] - '0');
            ++*i;
            if (item->precision > k_max_width) {
                *why = "field precision too large";
                return -1;
            }
        }
    }
    return 0;
}

// Precision cuts the item's text, width pads it (on the left unless '-').
void apply_spec(const format_item &item, size_t start, std::string *out)
{
    // Only the bytes from start on belong to this item; what earlier items wrote is left alone.
    // Cutting comes before padding: "%-5.3V" turns "DEBUG" into "DEB" and then into "DEB" with two
    // spaces after it.
    size_t len = out->size() - start;
    if (item.precision >= 0 && len > static_cast<size_t>(item.precision)) {
        len = static_cast<size_t>(item.precision);
        out->resize(start + len);
    }
    size_t width = static_cast<size_t>(item.width);
    if (width > len) {
        if (item.left_align) {
            out->append(width - len, ' ');
        } else {
            out->insert(start, width - len, ' ');
        }
    }
}

// Appends value as exactly digits decimal digits, with leading zeros.
void append_digits(long value, int digits, std::string *out)
{
    char buf[8];
    // Filled from the last digit backwards, so a short value gets its zeros: 45 with three digits
    // gives "045". The buffer bounds digits to 8; the callers pass 3 or 6.
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out->append(buf, static_cast<size_t>(digits));
}

void render_date(const format_item &item, const record &r, std::string *out)
{
    for (const date_piece &piece : item.date) {
        if (piece.subsec_digits == 3) {
            // tv_nsec is below one second, so the quotient fits its digits. 45678901 ns prints as
            // "045" here and as "045678" for %us.
            append_digits(r.now.tv_nsec / 1000000L, 3, out);
        } else if (piece.subsec_digits == 6) {
            append_digits(r.now.tv_nsec / 1000L, 6, out);
        } else {
            // The cached text is keyed by the second alone, so r.local must be the breakdown of
            // r.now. The fractions are separate pieces because they change within that second.
            if (piece.rendered_sec != r.now.tv_sec) {
                char buf[256];
                size_t n = std::strftime(buf, sizeof buf, piece.strftime_text.c_str(), r.local);
                // strftime returns 0 when the text does not fit and leaves the buffer unspecified;
                // assigning by length then gives an empty piece instead of reading it.
                piece.rendered.assign(buf, n);
                piece.rendered_sec = r.now.tv_sec;
            }
            out->append(piece.rendered);
        }
    }
}

}  // namespace

// Plain characters collect in literal until a directive or the end of the pattern turns them into
// one item. On -1, out keeps the items compiled before the error, so it must not be rendered.
int format_compile(const std::string &p, format *out, std::string *why)
{
    out->items.clear();
    std::string literal;
    auto flush_literal = [&]() {
        if (!literal.empty()) {
            format_item item;
            item.text = std::move(literal);
            out->items.push_back(std::move(item));
            // A moved-from string has no guaranteed content, so it is emptied before the next run
            // is gathered.
            literal.clear();
        }
    };

    size_t i = 0;
    while (i < p.size()) {
        if (p[i] != '%') {
            literal += p[i++];
            continue;
        }
        ++i;
        if (i < p.size() && p[i] == '%') {
            // The sign joins the text around it: "100%% ok" compiles to a single literal item.
            literal += '%';
            ++i;
            continue;
        }
        format_item item;
        if (compile_spec(p, &i, &item, why) != 0) {
            return -1;
        }
        if (i >= p.size()) {
            *why = "pattern ends inside a directive";
            return -1;
        }
        char directive = p[i++];
        switch (directive) {
        case 'd':
            item.kind = item_kind::date;
            if (i < p.size() && p[i] == '(') {
                // The first ')' ends the directive, so a date pattern cannot contain one. "%d()"
                // is accepted and yields no pieces.
                size_t close = p.find(')', i);
                if (close == std::string::npos) {
                    *why = "%d( without its closing parenthesis";
                    return -1;
                }
                compile_date(std::string_view(p).substr(i + 1, close - i - 1), &item);
                i = close + 1;
            } else {
                compile_date(k_default_date, &item);
            }
            break;
        case 'V': item.kind = item_kind::level_upper; break;
        case 'v': item.kind = item_kind::level_lower; break;
        case 'm': item.kind = item_kind::message; break;
        case 'n': item.kind = item_kind::newline; break;
        case 'c': item.kind = item_kind::category; break;
        case 'F': item.kind = item_kind::file; break;
        case 'L': item.kind = item_kind::line; break;
        case 'U': item.kind = item_kind::func; break;
        case 'p': item.kind = item_kind::pid; break;
        default:
            *why = std::string("unknown directive %") + directive;
            return -1;
        }
        // The text before the directive must enter the list ahead of it, or the two would render
        // in reverse order.
        flush_literal();
        out->items.push_back(std::move(item));
    }
    flush_literal();
    // Only a final %n counts; a line feed typed into the pattern itself is literal text and leaves
    // this false.
    out->ends_with_newline = !out->items.empty() && out->items.back().kind == item_kind::newline;
    return 0;
}

void format_render(const format &f, const record &r, std::string *out)
{
    char num[32];
    for (const format_item &item : f.items) {
        size_t start = out->size();
        switch (item.kind) {
        case item_kind::literal:
            out->append(item.text);
            // Skips the width and precision step, as the newline case does too, so a width given
            // to %n has no effect.
            continue;
        case item_kind::newline:
            out->push_back('\n');
            continue;
        case item_kind::date: render_date(item, r, out); break;
        case item_kind::level_upper: out->append(level_upper(r.level)); break;
        case item_kind::level_lower: out->append(level_lower(r.level)); break;
        case item_kind::message: out->append(r.message); break;
        case item_kind::category: out->append(r.category); break;
        case item_kind::file: out->append(r.file); break;
        case item_kind::func: out->append(r.func); break;
        case item_kind::line:
            std::snprintf(num, sizeof num, "%ld", r.line);
            out->append(num);
            break;
        case item_kind::pid:
            // Asked for on each record, so a forked child logs its own number.
            std::snprintf(num, sizeof num, "%ld", static_cast<long>(getpid()));
            out->append(num);
            break;
        }
        if (item.width > 0 || item.precision >= 0) {
            apply_spec(item, start, out);
        }
    }
}

void record_cut(std::string *out, size_t max, bool keep_newline)
{
    // A max of 0 means no limit.
    if (max == 0 || out->size() <= max) {
        return;
    }
    // One byte is set aside for the line end, so the result stays within max; with max 1 only the
    // newline is left.
    size_t keep = keep_newline ? max - 1 : max;
    // out[keep] is the first byte dropped; while it continues a character, that
    // character began inside the kept part and must go too.
    while (keep > 0 && (static_cast<unsigned char>((*out)[keep]) & 0xC0) == 0x80) {
        // The result may be shorter than max: "a" followed by a two-byte character, cut to 2,
        // would split that character, so keep drops from 2 to 1 and only "a" remains.
        --keep;
    }
    out->resize(keep);
    if (keep_newline) {
        out->push_back('\n');
    }
}

}  // namespace zlog_internal
