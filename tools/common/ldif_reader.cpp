// The LDIF reader. A record is first gathered whole, as logical lines (folded lines joined,
// comments dropped) up to the blank line that ends it, and only then parsed; a record that
// fails is therefore always consumed to its end, and the next call starts on the next record.
#include "ldif_reader.h"

#include "ldap_modify.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace {

struct Line {
    long no; // physical line where the logical line starts
    std::string text;
};

// A "name: value" line taken apart; kind says how the value was written.
enum class ValueKind { plain, base64, url };
struct Item {
    std::string name;
    ValueKind kind = ValueKind::plain;
    std::string value; // decoded octets (base64), the URL as written (url), or the text
};

bool same(const std::string &a, const char *b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// One physical line without its line end (LF or CR LF); false at the end of the input.
bool read_physical(LdifReader &r, std::string &text, long &no, bool &read_error) {
    if (r.have_ahead) {
        r.have_ahead = false;
        text.swap(r.ahead);
        no = r.ahead_line;
        return true;
    }
    if (r.at_eof)
        return false;
    text.clear();
    int c;
    while ((c = getc(r.in)) != EOF && c != '\n')
        text.push_back(static_cast<char>(c));
    if (c == EOF) {
        if (ferror(r.in))
            read_error = true;
        r.at_eof = true;
        if (text.empty())
            return false;
    }
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    no = ++r.line;
    return true;
}

// Gathers the logical lines of the next record. 1 with lines (problem set when a line could
// not be taken: the record is still read to its end), 0 at the end of the input.
int gather(LdifReader &r, std::vector<Line> &lines, std::string &problem, long &problem_line) {
    lines.clear();
    problem.clear();
    r.record_text.clear();
    bool in_comment = false;
    bool read_error = false;
    std::string text;
    long no = 0;
    while (read_physical(r, text, no, read_error)) {
        if (!text.empty())
            r.record_text.append(text).push_back('\n');
        if (text.empty()) {
            in_comment = false;
            if (!lines.empty() || !problem.empty())
                break;
            continue;
        }
        if (text[0] == ' ') {
            if (in_comment)
                continue;
            if (lines.empty()) {
                if (problem.empty()) {
                    problem = "a continued line (it begins with a space) continues nothing";
                    problem_line = no;
                }
                continue;
            }
            lines.back().text.append(text, 1, std::string::npos);
            continue;
        }
        if (text[0] == '#') {
            in_comment = true;
            continue;
        }
        in_comment = false;
        lines.push_back({no, text});
    }
    if (read_error && problem.empty()) {
        problem = std::string("cannot read the input: ") + strerror(errno);
        problem_line = r.line;
    }
    for (const Line &l : lines)
        if (problem.empty() && l.text.find('\0') != std::string::npos) {
            problem = "a line holds a NUL octet";
            problem_line = l.no;
        }
    return lines.empty() && problem.empty() ? 0 : 1;
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A numeric OID: digits separated by single dots.
bool is_numericoid(const std::string &s, size_t from, size_t to) {
    if (from >= to)
        return false;
    bool digit = false;
    for (size_t i = from; i < to; i++) {
        if (is_digit(s[i]))
            digit = true;
        else if (s[i] == '.' && digit && i + 1 < to)
            digit = false;
        else
            return false;
    }
    return digit;
}

// AttributeDescription: a descriptor or a numeric OID, then ";option"s.
bool is_attribute_description(const std::string &s) {
    size_t end = s.find(';');
    if (end == std::string::npos)
        end = s.size();
    bool type_ok = false;
    if (end > 0 && is_alpha(s[0])) {
        type_ok = true;
        for (size_t i = 1; i < end; i++)
            if (!is_alpha(s[i]) && !is_digit(s[i]) && s[i] != '-')
                type_ok = false;
    } else {
        type_ok = is_numericoid(s, 0, end);
    }
    if (!type_ok)
        return false;
    while (end < s.size()) {
        size_t start = end + 1;
        end = s.find(';', start);
        if (end == std::string::npos)
            end = s.size();
        if (start == end)
            return false;
        for (size_t i = start; i < end; i++)
            if (!is_alpha(s[i]) && !is_digit(s[i]) && s[i] != '-')
                return false;
    }
    return true;
}

int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The contents of a file:// URL (the only scheme read), a regular file. false with why.
bool load_url(const LdifReader &r, const std::string &url, std::string &out, std::string &why) {
    if (!r.allow_urls) {
        why = "URL values are not read here";
        return false;
    }
    std::string path;
    if (url.compare(0, 7, "file://") == 0) {
        path = url.substr(7);
        if (path.compare(0, 9, "localhost") == 0)
            path.erase(0, 9);
    }
    if (path.empty() || path[0] != '/') {
        why = "only file:// URLs with an absolute path are read, not \"" + url + "\"";
        return false;
    }
    std::string decoded;
    for (size_t i = 0; i < path.size(); i++) {
        if (path[i] != '%') {
            decoded += path[i];
            continue;
        }
        int hi = i + 2 < path.size() ? hex_value(path[i + 1]) : -1;
        int lo = hi >= 0 ? hex_value(path[i + 2]) : -1;
        if (lo < 0 || (hi == 0 && lo == 0)) {
            why = "bad %-escape in \"" + url + "\"";
            return false;
        }
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    FILE *f = fopen(decoded.c_str(), "rb");
    struct stat st;
    if (f == nullptr || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = f == nullptr ? "cannot open " + decoded + ": " + strerror(errno)
                           : decoded + " is not a regular file";
        if (f != nullptr)
            fclose(f);
        return false;
    }
    out.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        why = "cannot read " + decoded;
        return false;
    }
    return true;
}

// Takes "name: value", "name:: base64" or "name:< URL" apart (URL values are read). false with
// why when the line is not of that form or its value cannot be decoded or read.
bool split(const LdifReader &r, const std::string &text, Item &item, std::string &why) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        why = "\"" + text.substr(0, 40) + "\" is not \"name: value\" (no ':')";
        return false;
    }
    item.name = text.substr(0, colon);
    size_t p = colon + 1;
    item.kind = ValueKind::plain;
    if (p < text.size() && text[p] == ':') {
        item.kind = ValueKind::base64;
        p++;
    } else if (p < text.size() && text[p] == '<') {
        item.kind = ValueKind::url;
        p++;
    }
    while (p < text.size() && text[p] == ' ')
        p++;
    std::string value = text.substr(p);
    if (item.kind == ValueKind::base64) {
        while (!value.empty() && value.back() == ' ')
            value.pop_back();
        if (!ldif_decode_base64(value, item.value)) {
            why = "the base64 value of \"" + item.name + "\" is not valid";
            return false;
        }
        return true;
    }
    if (item.kind == ValueKind::url) {
        while (!value.empty() && value.back() == ' ')
            value.pop_back();
        if (!load_url(r, value, item.value, why)) {
            why = "the value of \"" + item.name + "\": " + why;
            return false;
        }
        return true;
    }
    item.value = value;
    return true;
}

// "oid [true|false][value-item]" of a control line into c.
bool parse_control(const LdifReader &r, const std::string &text, LdifControl &c, std::string &why) {
    size_t end = 0;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '.'))
        end++;
    if (!is_numericoid(text, 0, end)) {
        why = "a control line must begin with a numeric OID";
        return false;
    }
    c.oid = text.substr(0, end);
    size_t p = end;
    while (p < text.size() && text[p] == ' ')
        p++;
    if (text.compare(p, 4, "true") == 0) {
        c.critical = true;
        p += 4;
    } else if (text.compare(p, 5, "false") == 0) {
        p += 5;
    }
    while (p < text.size() && text[p] == ' ')
        p++;
    if (p == text.size())
        return true;
    if (text[p] != ':') {
        why = "a control's criticality must be \"true\" or \"false\"";
        return false;
    }
    Item item;
    if (!split(r, "control" + text.substr(p), item, why))
        return false;
    c.has_value = true;
    c.value = item.value;
    return true;
}

// The parts of one record after its dn line.
struct Parser {
    const LdifReader &r;
    const std::vector<Line> &lines;
    LdifRecord &rec;
    size_t at = 1;
    long bad_line = 0;
    std::string why;

    bool fail(long line, std::string reason) {
        bad_line = line;
        why = std::move(reason);
        return false;
    }
    bool more() const {
        return at < lines.size();
    }
    // The next line taken apart, not yet consumed.
    bool peek(Item &item) {
        if (!split(r, lines[at].text, item, why))
            return fail(lines[at].no, why);
        return true;
    }
    bool attribute_value(const Item &item) {
        if (!is_attribute_description(item.name))
            return fail(lines[at].no, "\"" + item.name + "\" is not an attribute description");
        return true;
    }

    bool attributes() {
        if (!more())
            return fail(lines.back().no, "the entry has no attributes");
        for (; more(); at++) {
            Item item;
            if (!peek(item) || !attribute_value(item))
                return false;
            LdifAttribute *a = nullptr;
            for (LdifAttribute &have : rec.attrs)
                if (same(have.type, item.name.c_str()))
                    a = &have;
            if (a == nullptr) {
                rec.attrs.push_back({item.name, {}});
                a = &rec.attrs.back();
            }
            a->values.push_back(std::move(item.value));
        }
        return true;
    }

    bool modifications() {
        static const struct {
            const char *name;
            int op;
        } kinds[] = {{"add", LDAP_MOD_ADD},
                     {"delete", LDAP_MOD_DELETE},
                     {"replace", LDAP_MOD_REPLACE},
                     {"increment", LDAP_MOD_INCREMENT}};
        while (more()) {
            Item item;
            if (!peek(item))
                return false;
            long start = lines[at].no;
            LdifModification m;
            m.op = -1;
            for (const auto &k : kinds)
                if (same(item.name, k.name))
                    m.op = k.op;
            if (m.op < 0)
                return fail(start, "\"" + item.name +
                                       ":\" where add:, delete:, replace: or increment: must be");
            if (item.kind != ValueKind::plain || !is_attribute_description(item.value))
                return fail(start, "\"" + item.name + ":\" must name an attribute description");
            m.type = item.value;
            for (at++; more(); at++) {
                const std::string &t = lines[at].text;
                if (t.find_first_not_of(' ', 1) == std::string::npos && t[0] == '-')
                    break;
                Item value;
                if (!peek(value))
                    return false;
                if (!same(value.name, m.type.c_str()))
                    return fail(lines[at].no, "\"" + value.name + "\" inside the change of \"" +
                                                  m.type + "\" (a \"-\" line is missing?)");
                m.values.push_back(std::move(value.value));
            }
            if (m.op == LDAP_MOD_INCREMENT && m.values.size() != 1)
                return fail(start, "increment: of \"" + m.type + "\" needs exactly one value");
            if (m.op == LDAP_MOD_ADD && m.values.empty())
                return fail(start, "add: of \"" + m.type + "\" has no value");
            rec.mods.push_back(std::move(m));
            if (more())
                at++; // the "-"
        }
        return true;
    }

    bool rename() {
        Item item;
        if (!more() || !peek(item) || !same(item.name, "newrdn"))
            return why.empty() ? fail(more() ? lines[at].no : lines.back().no,
                                      "\"newrdn:\" must follow changetype: modrdn")
                               : false;
        if (item.kind == ValueKind::url || item.value.empty())
            return fail(lines[at].no, "newrdn: needs an RDN");
        rec.newrdn = item.value;
        at++;
        if (!more() || !peek(item) || !same(item.name, "deleteoldrdn"))
            return why.empty() ? fail(more() ? lines[at].no : lines.back().no,
                                      "\"deleteoldrdn:\" must follow newrdn:")
                               : false;
        if (item.kind != ValueKind::plain || (item.value != "0" && item.value != "1"))
            return fail(lines[at].no, "deleteoldrdn: must be 0 or 1");
        rec.deleteoldrdn = item.value == "1";
        at++;
        if (more()) {
            if (!peek(item))
                return false;
            if (!same(item.name, "newsuperior") || item.kind == ValueKind::url)
                return fail(lines[at].no, "only \"newsuperior:\" may follow deleteoldrdn:");
            rec.has_newsuperior = true;
            rec.newsuperior = item.value;
            at++;
        }
        if (more())
            return fail(lines[at].no, "a line after the end of the modrdn change");
        return true;
    }

    bool parse() {
        while (more()) {
            Item item;
            if (!peek(item))
                return false;
            if (!same(item.name, "control"))
                break;
            LdifControl c;
            if (item.kind != ValueKind::plain || !parse_control(r, item.value, c, why))
                return fail(lines[at].no, why.empty() ? "a control line is not valid" : why);
            rec.controls.push_back(std::move(c));
            at++;
        }
        Item item;
        if (!more() || !peek(item) || !same(item.name, "changetype")) {
            if (!why.empty())
                return false;
            if (!rec.controls.empty())
                return fail(more() ? lines[at].no : lines.back().no,
                            "control lines must be followed by a changetype: line");
            rec.change = LdifChange::content;
            return attributes();
        }
        static const struct {
            const char *name;
            LdifChange change;
        } types[] = {{"add", LdifChange::add},
                     {"delete", LdifChange::del},
                     {"modify", LdifChange::modify},
                     {"modrdn", LdifChange::modrdn},
                     {"moddn", LdifChange::modrdn}};
        bool known = false;
        for (const auto &t : types)
            if (item.kind == ValueKind::plain && same(item.value, t.name)) {
                rec.change = t.change;
                known = true;
            }
        if (!known)
            return fail(lines[at].no, "unknown changetype \"" + item.value + "\"");
        at++;
        switch (rec.change) {
        case LdifChange::add:
            return attributes();
        case LdifChange::del:
            if (more())
                return fail(lines[at].no, "a line after changetype: delete");
            return true;
        case LdifChange::modify:
            return modifications();
        default:
            return rename();
        }
    }
};

std::string entry_of(const std::vector<Line> &lines, const LdifRecord &rec, bool have_dn) {
    if (have_dn)
        return "entry \"" + rec.dn + "\", line " + std::to_string(lines[0].no);
    return "entry at line " + std::to_string(lines.empty() ? 0 : lines[0].no);
}

} // namespace

bool ldif_decode_base64(const std::string &text, std::string &out) {
    out.clear();
    size_t len = text.size();
    while (len > 0 && text[len - 1] == '=' && text.size() - len < 2)
        len--;
    if (len % 4 == 1 || (len != text.size() && text.size() % 4 != 0))
        return false;
    unsigned acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (v < 0)
            return false;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // The bits left over must be zero, as an encoder writes them.
    return (acc & ((1u << bits) - 1)) == 0;
}

int ldif_read_record(LdifReader &r, LdifRecord &rec, std::string &error) {
    rec = LdifRecord();
    error.clear();
    std::vector<Line> lines;
    std::string problem;
    long problem_line = 0;
    for (;;) {
        if (gather(r, lines, problem, problem_line) == 0)
            return 0;
        if (!r.at_start || !problem.empty() || lines.empty() ||
            strncasecmp(lines[0].text.c_str(), "version:", 8) != 0)
            break;
        r.at_start = false;
        std::string v = lines[0].text.substr(8);
        v.erase(0, v.find_first_not_of(' '));
        if (v != "1") {
            error = r.name + ":" + std::to_string(lines[0].no) + ": LDIF version \"" + v +
                    "\" is not supported (only 1)";
            return -1;
        }
        lines.erase(lines.begin());
        if (!lines.empty())
            break;
    }
    r.at_start = false;
    bool have_dn = false;
    std::string why;
    long bad_line = problem_line;
    if (problem.empty()) {
        Item item;
        if (!split(r, lines[0].text, item, why)) {
            bad_line = lines[0].no;
        } else if (!same(item.name, "dn") || item.kind == ValueKind::url) {
            why = "a record must begin with \"dn:\"";
            bad_line = lines[0].no;
        } else {
            rec.dn = item.value;
            rec.line = lines[0].no;
            have_dn = true;
            Parser p{r, lines, rec, 1, 0, std::string()};
            if (!p.parse()) {
                why = p.why;
                bad_line = p.bad_line;
            }
        }
    } else {
        why = problem;
    }
    if (why.empty())
        return 1;
    error = r.name + ":" + std::to_string(bad_line) + ": " + why + " (" +
            entry_of(lines, rec, have_dn) + ")";
    rec = LdifRecord();
    return -1;
}

LDAPMod **ldif_record_mods(const LdifRecord &rec, LdifMods &out) {
    bool modify = rec.change == LdifChange::modify;
    size_t n = modify ? rec.mods.size() : rec.attrs.size();
    out.mods.assign(n, LDAPMod{});
    out.values.assign(n, {});
    out.pointers.assign(n, {});
    out.list.clear();
    for (size_t i = 0; i < n; i++) {
        const std::string &type = modify ? rec.mods[i].type : rec.attrs[i].type;
        const std::vector<std::string> &values = modify ? rec.mods[i].values : rec.attrs[i].values;
        for (const std::string &v : values)
            out.values[i].push_back(
                {static_cast<uint32_t>(v.size()), const_cast<char *>(v.data())});
        for (struct berval &bv : out.values[i])
            out.pointers[i].push_back(&bv);
        out.pointers[i].push_back(nullptr);
        out.mods[i].mod_op = (modify ? rec.mods[i].op : LDAP_MOD_ADD) | LDAP_MOD_BVALUES;
        out.mods[i].mod_type = const_cast<char *>(type.c_str());
        out.mods[i].mod_vals.modv_bvals = out.pointers[i].data();
        out.list.push_back(&out.mods[i]);
    }
    out.list.push_back(nullptr);
    return out.list.data();
}

LDAPControl **ldif_record_controls(const LdifRecord &rec, LdifControls &out) {
    out.controls.clear();
    out.list.clear();
    if (rec.controls.empty())
        return nullptr;
    for (const LdifControl &c : rec.controls)
        out.controls.push_back({const_cast<char *>(c.oid.c_str()),
                                {static_cast<uint32_t>(c.value.size()),
                                 c.has_value ? const_cast<char *>(c.value.data()) : nullptr},
                                c.critical ? 1 : 0});
    for (LDAPControl &c : out.controls)
        out.list.push_back(&c);
    out.list.push_back(nullptr);
    return out.list.data();
}
