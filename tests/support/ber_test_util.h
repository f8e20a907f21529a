// Helpers for the BER codec tests: octet strings from hex, a non-blocking socket pair, a bare
// stream record on a socket, an element's octets, and a trace capture at a chosen level that reads
// back the octets of the hexadecimal dumps; the value of a password modify request.
#ifndef KORV_BER_TEST_UTIL_H
#define KORV_BER_TEST_UTIL_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "debug.h"
#include "fber_io.h"
#include "fencode.h"
#include "korv_test_support.h"
#include "trace_capture.h"

namespace korvtest {

// A fast element released with fber_free when it goes out of scope.
struct ElementDeleter {
    void operator()(BerElement *ber) const {
        fber_free(ber);
    }
};
using Element = std::unique_ptr<BerElement, ElementDeleter>;

inline std::string hex(const std::string &h) {
    std::string out;
    std::string digits;
    for (char c : h)
        if (isxdigit((unsigned char)c))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += (char)std::stoi(digits.substr(i, 2), nullptr, 16);
    return out;
}

inline std::string to_hex(const std::string &s) {
    static const char *d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty())
            out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Strings of fresh elements (no handle's option copy) are translated: while a CopyingXlate
// lives, the translation is a plain copy.
inline int copy_text(char **data, uint32_t *len, int release) {
    char *out = static_cast<char *>(malloc(*len + 1));
    if (out == nullptr)
        return -1;
    memcpy(out, *data, *len);
    out[*len] = '\0';
    if (release)
        free(*data);
    *data = out;
    return 0;
}
inline const BerXlateOps copying_xlate_ops = {copy_text, copy_text, copy_text};
struct CopyingXlate {
    const BerXlateOps *saved = ber_get_xlate_ops();
    CopyingXlate() {
        ber_set_xlate_ops(&copying_xlate_ops);
    }
    ~CopyingXlate() {
        ber_set_xlate_ops(saved);
    }
    CopyingXlate(const CopyingXlate &) = delete;
    CopyingXlate &operator=(const CopyingXlate &) = delete;
};

// A connected pair of stream sockets; the reading end is non-blocking.
struct SocketPair {
    int rd = -1, wr = -1;
    SocketPair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            rd = sv[0];
            wr = sv[1];
            fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) | O_NONBLOCK);
        }
    }
    ~SocketPair() {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
    }
    void send(const std::string &s) const {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::write(wr, s.data() + off, s.size() - off);
            ASSERT_GT(n, 0);
            off += (size_t)n;
        }
    }
    // What arrived at the reading end so far.
    std::string received() const {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(rd, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
};

// A stream record on sd with every option off; its read-ahead goes with it.
struct PlainSockbuf : Sockbuf {
    explicit PlainSockbuf(int sd) : Sockbuf() {
        sb_sd = sd;
    }
    ~PlainSockbuf() {
        ber_sasl_layer_free(this);
        fber_readahead_free(this);
    }
    PlainSockbuf(const PlainSockbuf &) = delete;
    PlainSockbuf &operator=(const PlainSockbuf &) = delete;
};

// The octets of the element's buffer, from its start to ber_end.
inline std::string contents(const BerElement *ber) {
    return std::string(ber->ber_buf, (size_t)(ber->ber_end - ber->ber_buf));
}

// The trace capture at a chosen level, reading back the octets of the hexadecimal dumps.
class BerTrace : public TraceCapture {
  public:
    explicit BerTrace(int level = -1) {
        write_ldap_debug(level);
    }
    // The octets of every hexadecimal dump in the trace, concatenated.
    std::string dumped_octets() const {
        std::string out;
        std::string t = text();
        size_t pos = 0;
        while (pos < t.size()) {
            size_t eol = t.find('\n', pos);
            if (eol == std::string::npos)
                eol = t.size();
            std::string line = t.substr(pos, eol - pos);
            pos = eol + 1;
            size_t tab = line.find('\t');
            if (tab == std::string::npos)
                continue;
            std::string box = line.substr(tab + 1);
            if (box.size() < 59 || box[0] != '|' || !isxdigit((unsigned char)box[1]) ||
                box.compare(1, 4, "OSet") == 0)
                continue;
            for (int i = 0; i < 16; i++) {
                int col = 6 + (i / 4) * 9 + (i % 4) * 2;
                if (box[col] == ' ')
                    break;
                out += (char)std::stoi(box.substr(col, 2), nullptr, 16);
            }
        }
        return out;
    }
};

// The value of a password modify request (RFC 3062) naming a user and a new password; null when
// it cannot be built. The caller releases it with ber_bvfree.
inline struct berval *password_modify_value(const char *user, const char *new_password) {
    BerElement *ber = fber_alloc();
    if (ber == nullptr)
        return nullptr;
    struct berval *value = nullptr;
    if (fber_printf_w(ber, "{tsts}", 0x80u, user, 0x82u, new_password) == 0)
        fber_flatten(ber, &value);
    fber_free(ber);
    return value;
}

} // namespace korvtest

#endif
