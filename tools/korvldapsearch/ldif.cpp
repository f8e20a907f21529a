// LDIF output of korvldapsearch: see ldif.h.
#include "ldif.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Folds the last line of the buffer, which starts at start, so that no line is wider than
// width columns (0: not folded), and ends it.
void end_line(LdifWriter &w, size_t start, size_t width) {
    if (width != 0 && w.buf.size() - start > width) {
        std::string tail = w.buf.substr(start + width);
        w.buf.resize(start + width);
        for (size_t pos = 0; pos < tail.size(); pos += width - 1) {
            w.buf += "\n ";
            w.buf.append(tail, pos, width - 1);
        }
    }
    w.buf += '\n';
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string &out, const unsigned char *p, size_t n) {
    const char *t = kBase64;
    size_t at = out.size();
    out.resize(at + (n + 2) / 3 * 4);
    char *o = &out[at];
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        unsigned v = static_cast<unsigned>(p[i] << 16 | p[i + 1] << 8 | p[i + 2]);
        *o++ = t[v >> 18];
        *o++ = t[(v >> 12) & 63];
        *o++ = t[(v >> 6) & 63];
        *o++ = t[v & 63];
    }
    if (i < n) {
        unsigned v = static_cast<unsigned>(p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0));
        *o++ = t[v >> 18];
        *o++ = t[(v >> 12) & 63];
        *o++ = i + 1 < n ? t[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
}

// Writes the value to a fresh file in the writer's directory; the file's URL, or "" on failure.
std::string value_to_file(LdifWriter &w, std::string_view name, const char *value, size_t len) {
    std::string leaf = "korvldapsearch-" + std::string(name) + "-XXXXXX";
    for (char &c : leaf)
        if (c == '/')
            c = '_';
    std::string path = w.file_dir + "/" + leaf;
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

} // namespace

bool ldif_needs_base64(const char *value, size_t len) {
    if (len == 0)
        return false;
    unsigned char first = static_cast<unsigned char>(value[0]);
    if (first == ' ' || first == ':' || first == '<' || value[len - 1] == ' ')
        return true;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t word;
        memcpy(&word, value + i, sizeof word);
        if (unsafe_word(word))
            return true;
    }
    for (; i < len; i++)
        if (unsafe_octet(static_cast<unsigned char>(value[i])))
            return true;
    return false;
}

bool ldif_always_base64(std::string_view name) {
    static constexpr std::string_view secrets[] = {"userPassword", "2.5.4.35"};
    for (std::string_view s : secrets)
        if (name.size() == s.size() && strncasecmp(name.data(), s.data(), s.size()) == 0)
            return true;
    return name.find(";binary") != std::string_view::npos;
}

std::string ldif_base64(const unsigned char *p, size_t n) {
    std::string out;
    append_base64(out, p, n);
    return out;
}

bool ldif_unbase64(const std::string &text, std::string &out) {
    out.clear();
    unsigned acc = 0;
    int bits = 0;
    size_t end = text.find_last_not_of('=');
    if (end != std::string::npos && text.size() - end - 1 > 2)
        return false;
    for (size_t i = 0; end != std::string::npos && i <= end; i++) {
        const char *at = strchr(kBase64, text[i]);
        if (at == nullptr || text[i] == '\0')
            return false;
        acc = acc << 6 | static_cast<unsigned>(at - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return true;
}

int ldif_put_value(LdifWriter &w, std::string_view name, const char *value, size_t len,
                   bool always_base64) {
    bool encode = ldif_needs_base64(value, len);
    size_t start = w.buf.size();
    w.buf += name;
    if (w.value_files > 1 || (w.value_files == 1 && encode)) {
        std::string url = value_to_file(w, name, value, len);
        if (url.empty()) {
            w.buf.resize(start);
            return -1;
        }
        w.buf += ":< ";
        w.buf += url;
    } else if (encode || (always_base64 && len > 0)) {
        w.buf += ":: ";
        append_base64(w.buf, reinterpret_cast<const unsigned char *>(value), len);
    } else {
        w.buf += ':';
        if (len > 0) {
            w.buf += ' ';
            w.buf.append(value, len);
        }
    }
    end_line(w, start, w.wrap);
    return 0;
}

void ldif_put_inline(LdifWriter &w, const char *name, const std::string &text) {
    int files = w.value_files;
    w.value_files = 0;
    ldif_put_value(w, name, text.data(), text.size());
    w.value_files = files;
}

void ldif_put_comment(LdifWriter &w, const char *text) {
    const char *p = text;
    for (;;) {
        const char *nl = strchr(p, '\n');
        size_t n = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
        size_t start = w.buf.size();
        w.buf += n > 0 ? "# " : "#";
        w.buf.append(p, n);
        // ldapsearch folds comment lines one column wider than values.
        end_line(w, start, w.wrap == 0 ? 0 : w.wrap + 1);
        if (nl == nullptr || nl[1] == '\0')
            break;
        p = nl + 1;
    }
}

void ldif_put_raw(LdifWriter &w, const std::string &text) {
    w.buf += text;
}

void ldif_flush(LdifWriter &w) {
    if (!w.buf.empty())
        fwrite(w.buf.data(), 1, w.buf.size(), w.out);
    w.buf.clear();
}
