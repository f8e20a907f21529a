// LDIF output of korvldapsearch: see ldif.h.
#include "ldif.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Appends line (without its line end) folded so that no line is wider than width columns
// (0: not folded), then the line end.
void put_folded(LdifWriter &w, const std::string &line, size_t width) {
    if (width == 0 || line.size() <= width) {
        w.buf += line;
        w.buf += '\n';
        return;
    }
    w.buf.append(line, 0, width);
    for (size_t pos = width; pos < line.size(); pos += width - 1) {
        w.buf += "\n ";
        w.buf.append(line, pos, width - 1);
    }
    w.buf += '\n';
}

// Writes the value to a fresh file in the writer's directory; the file's URL, or "" on failure.
std::string value_to_file(LdifWriter &w, const char *name, const char *value, size_t len) {
    std::string leaf = std::string("korvldapsearch-") + name + "-XXXXXX";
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
    return "file://" + path;
}

} // namespace

bool ldif_needs_base64(const char *value, size_t len) {
    if (len == 0)
        return false;
    unsigned char first = static_cast<unsigned char>(value[0]);
    if (first == ' ' || first == ':' || first == '<' || value[len - 1] == ' ')
        return true;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == 0 || c == '\n' || c == '\r' || c > 127)
            return true;
    }
    return false;
}

std::string ldif_base64(const unsigned char *p, size_t n) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        unsigned v = static_cast<unsigned>(p[i] << 16 | p[i + 1] << 8 | p[i + 2]);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i < n) {
        unsigned v = static_cast<unsigned>(p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0));
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < n ? t[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

int ldif_put_value(LdifWriter &w, const char *name, const char *value, size_t len) {
    bool encode = ldif_needs_base64(value, len);
    std::string line = name;
    if (w.value_files > 1 || (w.value_files == 1 && encode)) {
        std::string url = value_to_file(w, name, value, len);
        if (url.empty())
            return -1;
        line += ":< ";
        line += url;
    } else if (encode) {
        line += ":: ";
        line += ldif_base64(reinterpret_cast<const unsigned char *>(value), len);
    } else {
        line += ':';
        if (len > 0) {
            line += ' ';
            line.append(value, len);
        }
    }
    put_folded(w, line, w.wrap);
    return 0;
}

void ldif_put_dn(LdifWriter &w, const char *dn) {
    int files = w.value_files;
    w.value_files = 0;
    ldif_put_value(w, "dn", dn, strlen(dn));
    w.value_files = files;
}

void ldif_put_comment(LdifWriter &w, const char *text) {
    const char *p = text;
    for (;;) {
        const char *nl = strchr(p, '\n');
        size_t n = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
        std::string line = "# ";
        line.append(p, n);
        // ldapsearch folds comment lines one column wider than values.
        put_folded(w, line, w.wrap == 0 ? 0 : w.wrap + 1);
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
