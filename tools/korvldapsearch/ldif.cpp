// LDIF output of korvldapsearch: see ldif.h.
#include "ldif.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Folds the last line of the buffer, which starts at start, so that no line is wider than
// width columns (0: not folded), and ends it.
void end_line(LdifWriter &w, size_t start, size_t width) {
    if (width != 0 && w.used - start > width) {
        std::string tail = w.store.substr(start + width, w.used - start - width);
        w.used = start + width;
        for (size_t pos = 0; pos < tail.size(); pos += width - 1) {
            ldif_append(w, "\n ", 2);
            size_t n = std::min(width - 1, tail.size() - pos);
            ldif_append(w, tail.data() + pos, n);
        }
    }
    *ldif_room(w, 1) = '\n';
}

// Writes the value to a fresh file in the writer's directory; the file's URL, or "" on failure.
std::string value_to_file(LdifWriter &w, std::string_view name, const char *value, size_t len) {
    std::string leaf = "korvldapsearch-" + std::string(name) + "-XXXXXX";
    // A slash in the name would otherwise be taken as a directory separator. The directory is
    // joined afterwards, so its own slashes stay.
    for (char &c : leaf)
        if (c == '/')
            c = '_';
    std::string path = w.file_dir + "/" + leaf;
    // mkstemp fills in the X's inside path itself; leaf still holds the template.
    int fd = mkstemp(path.data());
    if (fd < 0) {
        fprintf(stderr, "korvldapsearch: cannot create %s: %s\n", path.c_str(), strerror(errno));
        return "";
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, value + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "korvldapsearch: cannot write %s: %s\n", path.c_str(), strerror(errno));
            close(fd);
            unlink(path.c_str());
            return "";
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    // The real file name is therefore cut from the end of path, where it has the same length as
    // leaf. The prefix is joined as it stands, with no separator added.
    if (!w.file_prefix.empty())
        return w.file_prefix + path.substr(path.size() - leaf.size());
    return "file://" + path;
}

// The octets that a SAFE-STRING may not hold as ldapsearch writes it: controls, DEL and
// every octet above 127.
constexpr bool unsafe_octet(unsigned c) {
    return c < 0x20 || c >= 0x7f;
}

// Whether any of the eight octets of the word x is unsafe: below 0x20, 0x7f, or above 0x7f.
inline bool unsafe_word(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t high = 0x8080808080808080ULL;
    uint64_t below = (x - ones * 0x20) & ~x; // a byte below 0x20 sets its high bit
    uint64_t del = ((x ^ (ones * 0x7f)) - ones) & ~(x ^ (ones * 0x7f)); // a byte equal to 0x7f
    return ((below | del | x) & high) != 0;
}

// Whether the value may be written as it stands (ldif_needs_base64 false), checked word by
// word; when dst is given the value is copied there as it is checked (dst then holds part of
// it when the answer is false). One instance copies, the other only checks.
template <bool copy> bool safe_value(const char *value, size_t len, char *dst) {
    if (len == 0)
        return true;
    unsigned char first = static_cast<unsigned char>(value[0]);
    if (first == ' ' || first == ':' || first == '<' || value[len - 1] == ' ')
        return false;
    if (len < 8) {
        for (size_t i = 0; i < len; i++) {
            if (unsafe_octet(static_cast<unsigned char>(value[i])))
                return false;
            if (copy)
                dst[i] = value[i];
        }
        return true;
    }
    // Whole words, the last one overlapping its predecessor where len is not a multiple of 8.
    uint64_t word;
    for (size_t i = 0; i + 8 < len; i += 8) {
        memcpy(&word, value + i, sizeof word);
        if (unsafe_word(word))
            return false;
        if (copy)
            memcpy(dst + i, &word, sizeof word);
    }
    memcpy(&word, value + len - 8, sizeof word);
    if (copy)
        memcpy(dst + len - 8, &word, sizeof word);
    return !unsafe_word(word);
}

} // namespace

bool ldif_needs_base64(const char *value, size_t len) {
    return !safe_value<false>(value, len, nullptr);
}

bool ldif_always_base64(std::string_view name) {
    if ((name.size() == 12 && strncasecmp(name.data(), "userPassword", 12) == 0) ||
        name == "2.5.4.35")
        return true;
    return memchr(name.data(), ';', name.size()) != nullptr &&
           name.find(";binary") != std::string_view::npos;
}

int ldif_put_value(LdifWriter &w, std::string_view name, const char *value, size_t len,
                   bool always_base64) {
    size_t start = w.used;
    if (w.value_files > 1 || (w.value_files == 1 && ldif_needs_base64(value, len))) {
        std::string url = value_to_file(w, name, value, len);
        if (url.empty())
            return -1;
        ldif_append(w, name.data(), name.size());
        ldif_append(w, ":< ", 3);
        ldif_append(w, url.data(), url.size());
        end_line(w, start, w.wrap);
        return 0;
    }
    // The line is written in place: room for "name:: ", the longer form of the value and the
    // line end, then cut to what was written. A value is copied as it is checked, and written
    // again in base64 when the check fails.
    size_t base64 = (len + 2) / 3 * 4;
    char *line = ldif_room(w, name.size() + 4 + (base64 > len ? base64 : len));
    memcpy(line, name.data(), name.size());
    char *o = line + name.size();
    *o++ = ':';
    if (!(always_base64 && len > 0) && safe_value<true>(value, len, o + 1)) {
        if (len > 0) {
            *o = ' ';
            o += 1 + len;
        }
    } else {
        *o++ = ':';
        *o++ = ' ';
        o = put_base64(o, reinterpret_cast<const unsigned char *>(value), len);
    }
    size_t end = static_cast<size_t>(o - w.store.data());
    if (w.wrap == 0 || end - start <= w.wrap) {
        *o = '\n';
        w.used = end + 1;
        return 0;
    }
    w.used = end;
    end_line(w, start, w.wrap);
    return 0;
}

void ldif_put_inline(LdifWriter &w, const char *name, const std::string &text) {
    int files = w.value_files;
    // With files off, ldif_put_value has no failing path, so its result can be ignored.
    w.value_files = 0;
    ldif_put_value(w, name, text.data(), text.size());
    w.value_files = files;
}

void ldif_put_comment(LdifWriter &w, const char *text) {
    const char *p = text;
    for (;;) {
        const char *nl = strchr(p, '\n');
        size_t n = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
        size_t start = w.used;
        ldif_append(w, "# ", n > 0 ? 2 : 1);
        ldif_append(w, p, n);
        // ldapsearch folds comment lines one column wider than values.
        end_line(w, start, w.wrap == 0 ? 0 : w.wrap + 1);
        if (nl == nullptr || nl[1] == '\0')
            break;
        p = nl + 1;
    }
}

void ldif_put_line(LdifWriter &w, const std::string &text) {
    size_t start = w.used;
    ldif_append(w, text.data(), text.size());
    end_line(w, start, w.wrap);
}

void ldif_put_raw(LdifWriter &w, const std::string &text) {
    ldif_append(w, text.data(), text.size());
}

std::string ldif_take(LdifWriter &w) {
    std::string record(w.store.data(), w.used);
    w.used = 0;
    return record;
}

void ldif_flush(LdifWriter &w) {
    if (w.used > 0)
        fwrite(w.store.data(), 1, w.used, w.out);
    w.used = 0;
}
