// korvldapsearch: searches an LDAP directory with libkorvldap and prints what it finds as LDIF,
// with ldapsearch's command line (options.cpp) and output, connecting and binding with the code
// every tool shares (tools/common). Built on the library's internal interface, linked
// statically: results are printed message by message as they arrive, each entry walked once
// and written in large pieces.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "conv.h"
#include "decode.h"
#include "ldap_bind.h"
#include "ldap_charset.h"
#include "ldap_controls.h"
#include "ldap_dn.h"
#include "ldap_error.h"
#include "ldap_exops.h"
#include "ldap_free.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_load.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_ssl.h"
#include "ldap_table.h"
#include "ldap_tls.h"
#include "ldap_unbind.h"
#include "ldap_url.h"
#include "ldap_values.h"
#include "ldap_xlate.h"
#include "fber_io.h"
#include "fencode.h"
#include "ldif.h"
#include "ldif_reader.h"
#include "options.h"
#include "tool_ber.h"
#include "tool_connect.h"

namespace {

constexpr const char *kDerefOid = "1.3.6.1.4.1.4203.666.5.16";

struct Search {
    const Options &o;
    ToolSession t; // the connection, shared with the other tools
    LDAP *ld;      // t.ld
    LdifWriter w;
    std::vector<char *> attrs; // null-terminated, or empty for all
    long entries = 0;
    long references = 0;
    long responses = 0;
    bool sent = false; // the last search went out (its footer is printed)
    int page_size = 0; // pr= (0: no paging)
    bool page_prompt = true;
    bool page_critical = false;
    std::vector<LDAPControl *> fixed = {}; // request controls of every search, built once
    // vlv=: the window asked for next, and the list size of the last answer (the next window
    // moves the offset on by AFTER and takes that size as its count, as in ldapsearch).
    bool vlv = false;
    bool vlv_critical = false;
    int vlv_before = 0, vlv_after = 0, vlv_offset = 0, vlv_count = 0;
    std::string vlv_value = {}; // the assertion value of the BEFORE/AFTER:VALUE form
    bool vlv_by_value = false;
    unsigned long vlv_size = 0;
    std::string vlv_context = {}; // the server's context of the last answer, sent back with the
                                  // next window so that it keeps its sorted list
};

const char *scope_name(int scope) {
    static const char *const names[] = {"baseObject", "oneLevel", "subtree", "children"};
    return names[scope];
}

// Reads a VLV window, "BEFORE/AFTER/OFFSET/COUNT" or "BEFORE/AFTER:VALUE", into s.
bool parse_window(Search &s, const std::string &text) {
    int before = 0, after = 0, offset = 0, count = 0, used = 0;
    const char *v = text.c_str();
    if (sscanf(v, "%d/%d/%d/%d%n", &before, &after, &offset, &count, &used) == 4 &&
        v[used] == '\0') {
        s.vlv_by_value = false;
        s.vlv_offset = offset;
        s.vlv_count = count;
    } else if (sscanf(v, "%d/%d:%n", &before, &after, &used) == 2 && used > 0) {
        s.vlv_by_value = true;
        s.vlv_value = v + used;
        s.vlv_offset = 0;
    } else {
        return false;
    }
    s.vlv_before = before;
    s.vlv_after = after;
    return true;
}

std::string window_text(const Search &s) {
    std::string w = std::to_string(s.vlv_before) + "/" + std::to_string(s.vlv_after);
    if (s.vlv_by_value)
        return w + ":" + s.vlv_value;
    return w + "/" + std::to_string(s.vlv_offset) + "/" + std::to_string(s.vlv_count);
}

// The VLV request control of the current window: 0 or the library's code.
int make_window_control(Search &s, LDAPControl **out) {
    LDAPVLVInfo info = {};
    struct berval assertion = {};
    struct berval context = {static_cast<uint32_t>(s.vlv_context.size()), s.vlv_context.data()};
    if (!s.vlv_context.empty())
        info.vlv_context = &context;
    info.vlv_before_count = s.vlv_before;
    info.vlv_after_count = s.vlv_after;
    if (s.vlv_by_value) {
        assertion.bv_len = static_cast<uint32_t>(s.vlv_value.size());
        assertion.bv_val = s.vlv_value.data();
        info.vlv_attrvalue = &assertion;
    } else {
        info.vlv_offset = s.vlv_offset;
        info.vlv_count = s.vlv_count;
    }
    int rc = ldap_create_vlv_control(s.ld, &info, out);
    if (rc == 0)
        (*out)->ctl_iscritical = s.vlv_critical;
    return rc;
}

// The comment lines and version line that start the output, as ldapsearch writes them.
void print_header(Search &s, const std::string &base) {
    const Options &o = s.o;
    std::string h;
    if (o.ldif_level == 0)
        h += "# extended LDIF\n";
    else if (o.ldif_level < 3)
        h += "version: 1\n\n";
    if (o.ldif_level < 2) {
        h += "#\n# LDAPv" + std::to_string(o.version) + "\n";
        h += "# base <" + base + ">" + (o.have_base ? "" : " (default)") + " with scope " +
             scope_name(o.scope) + "\n";
        h += std::string("# filter") + (o.file.empty() ? "" : " pattern") + ": " + o.filter + "\n";
        h += "# requesting: ";
        if (o.attrs.empty())
            h += "ALL";
        for (const std::string &a : o.attrs)
            h += a + " ";
        h += "\n";
        auto critical = [](bool c) { return c ? " critical" : ""; };
        if (o.manage_dsait > 0)
            h += std::string("# with manageDSAit") + critical(o.manage_dsait > 1) + " control\n";
        if (s.page_size > 0)
            h += std::string("# with pagedResults") + critical(s.page_critical) +
                 " control: size=" + std::to_string(s.page_size) + "\n";
        if (const Extension *e = find_extension(o, "sss"))
            h += std::string("# with server side sorting") + critical(e->critical) + " control\n";
        if (s.vlv)
            h += std::string("# with virtual list view") + critical(s.vlv_critical) +
                 " control: " + window_text(s) + "\n";
        if (const Extension *e = find_extension(o, "ps"))
            h += std::string("# with persistent search") + critical(e->critical) + " control\n";
        if (const Extension *e = find_extension(o, "deref"))
            h += std::string("# with dereference") + critical(e->critical) + " control\n";
        if (const Extension *e = find_extension(o, "noop"))
            h += std::string("# with noop") + critical(e->critical) + " control\n";
        if (const Extension *e = find_extension(o, "mv"))
            h += std::string("# with valuesReturnFilter") + critical(e->critical) +
                 " control: " + e->value + "\n";
        if (const Extension *e = find_extension(o, "subentries"))
            h += std::string("# with subentries") + critical(e->critical) +
                 " control: " + (e->value == "false" ? "false" : "true") + "\n";
        h += "#\n\n";
    }
    ldif_put_raw(s.w, h);
    ldif_flush(s.w);
}

// The value of the matched-values control: the filter list of mv= as a sequence of filters.
int values_return_filter(const std::string &list, std::string &value) {
    BerElement *ber = fber_alloc();
    if (ber == nullptr)
        return LDAP_NO_MEMORY;
    std::string text = list;
    struct berval *bv = nullptr;
    int rc = fber_printf(ber, "{") == -1 || put_filter_list(ber, text.data()) == -1 ||
                     fber_printf(ber, "}") == -1 || fber_flatten(ber, &bv) == -1
                 ? LDAP_FILTER_ERROR
                 : 0;
    if (rc == 0)
        value.assign(bv->bv_val, bv->bv_len);
    ber_bvfree(bv);
    fber_free(ber);
    return rc;
}

// The controls of the named extensions of -E other than those with a handling of their own
// (pr, sss, vlv, ps). 0, or an exit status after a message.
int build_extension_controls(Search &s) {
    static const struct {
        const char *name;
        const char *oid;
    } oids[] = {{"domainScope", "1.2.840.113556.1.4.1339"},
                {"dontUseCopy", "1.3.6.1.1.22"},
                {"mv", "1.2.826.0.1.3344810.2.3"},
                {"subentries", "1.3.6.1.4.1.4203.1.10.1"},
                {"accountUsability", "1.3.6.1.4.1.42.2.27.9.5.8"},
                {"showDeleted", "1.2.840.113556.1.4.417"},
                {"extendedDn", "1.2.840.113556.1.4.529"},
                {"deref", kDerefOid}};
    for (const Extension &e : s.o.extensions) {
        const char *oid = nullptr;
        for (const auto &o : oids)
            if (e.name == o.name)
                oid = o.oid;
        if (oid == nullptr)
            continue;
        std::string value;
        bool has_value = true;
        if (e.name == "mv") {
            if (values_return_filter(e.value, value) != 0) {
                fprintf(stderr, "Bad ValuesReturnFilter: %s\n", e.value.c_str());
                return kUsageError;
            }
        } else if (e.name == "subentries") {
            value = ber_tlv(0x01, std::string(1, e.value == "false" ? '\0' : '\xff'));
        } else if (e.name == "deref") {
            // "ATTR:A,B;ATTR2:C": a sequence of {ATTR, {A, B}}.
            std::string specs;
            for (size_t pos = 0; pos < e.value.size();) {
                size_t end = std::min(e.value.find(';', pos), e.value.size());
                std::string one = e.value.substr(pos, end - pos);
                pos = end + 1;
                size_t colon = one.find(':');
                if (colon == std::string::npos)
                    continue;
                std::string attrs;
                for (size_t at = colon + 1; at < one.size();) {
                    size_t comma = std::min(one.find(',', at), one.size());
                    if (comma > at)
                        attrs += ber_tlv(0x04, one.substr(at, comma - at));
                    at = comma + 1;
                }
                specs += ber_tlv(0x30, ber_tlv(0x04, one.substr(0, colon)) + ber_tlv(0x30, attrs));
            }
            value = ber_tlv(0x30, specs);
        } else if (e.name == "extendedDn") {
            int flag = atoi(e.value.c_str());
            value = ber_tlv(0x30, ber_tlv(0x02, std::string(1, static_cast<char>(flag & 0x7f))));
        } else {
            has_value = false;
        }
        LDAPControl *made = nullptr;
        int rc = ldap_create_control(&made, oid, static_cast<uint32_t>(value.size()),
                                     has_value ? value.data() : nullptr, e.critical);
        if (rc != 0)
            return rc;
        s.fixed.push_back(made);
    }
    return 0;
}

// Builds the controls that stay the same for every search. 0, or an exit status.
int build_fixed_controls(Search &s) {
    const Options &o = s.o;
    int rc = 0;
    LDAPControl *made = nullptr;
    rc = tool_general_controls(s.t, s.fixed);
    if (rc != 0)
        return rc;
    if (const Extension *e = find_extension(o, "sss")) {
        std::string keys = e->value;
        std::replace(keys.begin(), keys.end(), '/', ' ');
        LDAPsortkey **list = nullptr;
        rc = ldap_create_sort_keylist(&list, keys.c_str());
        if (rc == 0)
            rc = ldap_create_sort_control(s.ld, list, e->critical ? 'T' : 'F', &made);
        ldap_free_sort_keylist(list);
        if (rc != 0) {
            fprintf(stderr, "korvldapsearch: sss=%s: %s (%d)\n", e->value.c_str(),
                    ldap_err2string(rc), rc);
            return kUsageError;
        }
        s.fixed.push_back(made);
    }
    if (const Extension *e = find_extension(o, "vlv")) {
        if (!parse_window(s, e->value)) {
            fprintf(stderr,
                    "korvldapsearch: vlv=%s: want BEFORE/AFTER/OFFSET/COUNT or "
                    "BEFORE/AFTER:VALUE\n",
                    e->value.c_str());
            return kUsageError;
        }
        if (find_extension(o, "sss") == nullptr) {
            fputs("korvldapsearch: vlv= needs a server-side sort (-E sss=)\n", stderr);
            return kUsageError;
        }
        s.vlv = true;
        s.vlv_critical = e->critical;
    }
    if (const Extension *e = find_extension(o, "ps")) {
        int types = 0, changes_only = 1, echg = 1;
        std::string ps_value = e->value;
        std::string list = ps_value.substr(0, ps_value.find('/'));
        size_t p1 = ps_value.find('/');
        size_t p2 = p1 == std::string::npos ? p1 : ps_value.find('/', p1 + 1);
        if (p1 != std::string::npos)
            changes_only = atoi(ps_value.substr(p1 + 1).c_str());
        if (p2 != std::string::npos)
            echg = atoi(ps_value.substr(p2 + 1).c_str());
        size_t pos = 0;
        while (pos <= list.size()) {
            size_t end = list.find(',', pos);
            std::string t = list.substr(pos, end == std::string::npos ? end : end - pos);
            if (t == "any")
                types |= 15;
            else if (t == "add")
                types |= 1;
            else if (t == "delete")
                types |= 2;
            else if (t == "modify")
                types |= 4;
            else if (t == "modrdn")
                types |= 8;
            else {
                fprintf(stderr, "korvldapsearch: ps=%s: unknown change type \"%s\"\n",
                        ps_value.c_str(), t.c_str());
                return kUsageError;
            }
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        rc = ldap_create_persistentsearch_control(s.ld, types, changes_only, echg,
                                                  e->critical ? 'T' : 'F', &made);
        if (rc != 0)
            return rc;
        s.fixed.push_back(made);
    }
    rc = build_extension_controls(s);
    if (rc != 0)
        return rc;
    // Controls named by their OID: "=:text" or "=::base64" gives the value.
    for (const Extension &e : o.extensions) {
        if (!isdigit(static_cast<unsigned char>(e.name[0])))
            continue;
        std::string value;
        bool has_value = e.value.compare(0, 1, ":") == 0;
        if (e.value.compare(0, 2, "::") == 0) {
            if (!ldif_decode_base64(e.value.substr(2), value)) {
                fprintf(stderr, "korvldapsearch: %s: the value is not base64\n", e.name.c_str());
                return kUsageError;
            }
        } else if (has_value) {
            value = e.value.substr(1);
        }
        rc = ldap_create_control(&made, e.name.c_str(), static_cast<uint32_t>(value.size()),
                                 has_value ? value.data() : nullptr, e.critical);
        if (rc != 0)
            return rc;
        s.fixed.push_back(made);
    }
    return 0;
}

// A value of a user-friendly name as ldapsearch writes it: the characters that a DN escapes,
// NUL and every octet above 127 as \XX.
std::string ufn_value(const std::string &v) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        bool escape = c == 0 || c >= 0x80 || strchr(",+\"\\<>;=", c) != nullptr ||
                      (i == 0 && (c == '#' || c == ' ')) || (i + 1 == v.size() && c == ' ');
        if (escape) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// For each AVA of the DN as written (RDN after RDN), its value when that is in the hexadecimal
// form ("#..."), which a user-friendly name keeps as it stands (the parser decodes it), else "".
std::vector<std::vector<std::string>> hex_values(const char *dn) {
    std::vector<std::vector<std::string>> out(1);
    const char *p = dn;
    while (*p != '\0') {
        const char *eq = strchr(p, '=');
        if (eq == nullptr)
            break;
        const char *end = eq + 1;
        while (*end != '\0' && *end != ',' && *end != ';' && *end != '+')
            end += *end == '\\' && end[1] != '\0' ? 2 : 1;
        out.back().push_back(eq[1] == '#' ? std::string(eq + 1, end) : "");
        if (*end == ',' || *end == ';')
            out.emplace_back();
        p = *end != '\0' ? end + 1 : end;
    }
    return out;
}

// The user-friendly name of an entry's comment line, as ldapsearch writes it: the values of
// each RDN (joined by " + "), RDNs joined by ", ", and a trailing run of two or more dc= RDNs
// as one domain name ("uid=a,ou=people,dc=example,dc=com" gives "a, people, example.com"). A
// DN the parser refuses has the empty name.
std::string friendly_name(const char *dn) {
    char **rdns = ldap_explode_dn(dn, 0);
    if (rdns == nullptr || strchr(dn, '=') == nullptr) {
        ldap_value_free(rdns);
        return "";
    }
    std::vector<std::vector<std::string>> values;
    std::vector<bool> is_dc;
    std::vector<std::vector<std::string>> hex = hex_values(dn);
    for (char **r = rdns; *r != nullptr; r++) {
        size_t i = values.size();
        char **avas = ldap_explode_rdn(*r, 0);
        std::vector<std::string> v;
        bool dc = false;
        size_t n = 0;
        for (char **a = avas; a != nullptr && *a != nullptr; a++, n++) {
            const char *eq = strchr(*a, '=');
            std::string value = eq != nullptr ? eq + 1 : *a;
            bool as_written = i < hex.size() && n < hex[i].size() && !hex[i][n].empty();
            v.push_back(as_written ? hex[i][n] : ufn_value(value));
            dc = eq != nullptr && eq - *a == 2 && strncasecmp(*a, "dc", 2) == 0;
        }
        ldap_value_free(avas);
        is_dc.push_back(dc && v.size() == 1);
        values.push_back(v);
    }
    ldap_value_free(rdns);
    size_t domain = values.size();
    while (domain > 0 && is_dc[domain - 1])
        domain--;
    if (values.size() - domain < 2)
        domain = values.size();
    std::string out;
    for (size_t i = 0; i < values.size(); i++) {
        if (i > 0)
            out += i > domain ? "." : ", ";
        for (size_t j = 0; j < values[i].size(); j++)
            out += (j > 0 ? " + " : "") + values[i][j];
    }
    return out;
}

// The dereference response of an entry, as ldapsearch prints it at every level: a comment per
// entry dereferenced, "ATTR: " then "<type=value>;" for each value it gave ("<type:=base64>;"
// for one that needs base64), then the entry's DN. Printing stops where the value does not
// decode.
void print_deref(Search &s, const struct berval &value) {
    if (value.bv_val == nullptr)
        return;
    BerElement whole = inner(BerElement{}, value.bv_val, value.bv_len);
    const char *at = nullptr;
    uint32_t len = 0;
    if (next_element(whole, &at, &len) != 0x30)
        return;
    BerElement results = inner(whole, at, len);
    while (results.ber_ptr < results.ber_end) {
        if (next_element(results, &at, &len) != 0x30)
            return;
        BerElement r = inner(results, at, len);
        const char *attr = nullptr, *dn = nullptr, *list = nullptr;
        uint32_t attr_len = 0, dn_len = 0, list_len = 0;
        if (next_element(r, &attr, &attr_len) != 0x04 || next_element(r, &dn, &dn_len) != 0x04)
            return;
        std::string line = std::string(attr, attr_len) + ": ";
        if (r.ber_ptr < r.ber_end && next_element(r, &list, &list_len) == 0xa0) {
            BerElement a = inner(r, list, list_len);
            while (a.ber_ptr < a.ber_end) {
                const char *one = nullptr, *type = nullptr, *vals = nullptr;
                uint32_t one_len = 0, type_len = 0, vals_len = 0;
                if (next_element(a, &one, &one_len) != 0x30)
                    return;
                BerElement t = inner(a, one, one_len);
                if (next_element(t, &type, &type_len) != 0x04 ||
                    next_element(t, &vals, &vals_len) != 0x31)
                    return;
                BerElement v = inner(t, vals, vals_len);
                while (v.ber_ptr < v.ber_end) {
                    const char *p = nullptr;
                    uint32_t n = 0;
                    if (next_element(v, &p, &n) != 0x04)
                        return;
                    line += "<" + std::string(type, type_len);
                    if (ldif_needs_base64(p, n))
                        line += ":=" + ldif_base64(reinterpret_cast<const unsigned char *>(p), n);
                    else
                        line += "=" + std::string(p, n);
                    line += ">;";
                }
            }
        }
        line.append(dn, dn_len);
        ldif_put_comment(s.w, line.c_str());
    }
}

// The controls of a response (an entry's or a result's) as ldapsearch prints them: a "control:"
// line in the extended form, a comment with -L, none after; then what the known ones say, as a
// comment once -L is given. The paged-results cookie of a result goes to *cookie (null for an
// entry).
void print_controls(Search &s, LDAPControl **ctrls, struct berval **cookie) {
    const Options &o = s.o;
    LdifWriter &w = s.w;
    // A line as ldapsearch folds it: a comment once -L is given, else a line of the record.
    auto emit = [&](const std::string &text) {
        if (o.ldif_level > 0)
            ldif_put_comment(w, text.c_str());
        else
            ldif_put_line(w, text);
    };
    for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; c++) {
        if (o.ldif_level < 2) {
            std::string line = std::string("control: ") + (*c)->ctl_oid +
                               ((*c)->ctl_iscritical ? " true" : " false");
            if ((*c)->ctl_value.bv_val != nullptr)
                line += " " +
                        ldif_base64(reinterpret_cast<const unsigned char *>((*c)->ctl_value.bv_val),
                                    (*c)->ctl_value.bv_len);
            emit(line);
        }
        if (strcmp((*c)->ctl_oid, LDAP_CONTROL_PAGEDRESULTS) == 0 && cookie != nullptr &&
            s.page_size > 0) {
            int size = 0;
            ldap_parse_page_control(s.ld, ctrls, &size, cookie);
            std::string line = "pagedresults: ";
            if (size > 0)
                line += "estimate=" + std::to_string(size) + " ";
            line += "cookie=";
            if (*cookie != nullptr)
                line += ldif_base64(reinterpret_cast<const unsigned char *>((*cookie)->bv_val),
                                    (*cookie)->bv_len);
            emit(line);
        } else if (strcmp((*c)->ctl_oid, LDAP_CONTROL_SORTRESPONSE) == 0) {
            unsigned long sorted = 0;
            char *attr = nullptr;
            if (ldap_parse_sort_control(s.ld, ctrls, &sorted, &attr) == 0) {
                int sort_code = static_cast<int>(sorted);
                std::string line =
                    "sortResult: (" + std::to_string(sort_code) + ") " + result_text(sort_code);
                if (attr != nullptr)
                    line += std::string(" (") + attr + ")";
                emit(line);
            }
            ldap_memfree(attr);
        } else if (strcmp((*c)->ctl_oid, LDAP_CONTROL_VLVRESPONSE) == 0) {
            unsigned long pos = 0, count = 0;
            struct berval *context = nullptr;
            int vlv_code = 0;
            if (ldap_parse_vlv_control(s.ld, ctrls, &pos, &count, &context, &vlv_code) == 0) {
                s.vlv_size = count;
                s.vlv_context.assign(context != nullptr ? context->bv_val : "",
                                     context != nullptr ? context->bv_len : 0);
                std::string line = "vlvResult: pos=" + std::to_string(pos) +
                                   " count=" + std::to_string(count) + " context=";
                if (context != nullptr)
                    line += ldif_base64(reinterpret_cast<const unsigned char *>(context->bv_val),
                                        context->bv_len);
                line += " (" + std::to_string(vlv_code) + ") " + result_text(vlv_code);
                emit(line);
            }
            ber_bvfree(context);
        } else if (strcmp((*c)->ctl_oid, kDerefOid) == 0) {
            print_deref(s, (*c)->ctl_value);
        } else if (strcmp((*c)->ctl_oid, LDAP_CONTROL_ENTRYCHANGE) == 0) {
            static const char *const names[] = {"add", "delete", "modify", "modrdn"};
            int type = 0, has_number = 0, number = 0;
            char *previous = nullptr;
            if (ldap_parse_entrychange_control(s.ld, ctrls, &type, &previous, &has_number,
                                               &number) == 0) {
                std::string line = "persistentSearch: ";
                for (int i = 0; i < 4; i++)
                    if (type == 1 << i)
                        line += names[i];
                emit(line);
            }
            ldap_memfree(previous);
        }
    }
}

// Whether the n bytes at p are well-formed UTF-8, as text values are (binary ones mostly not).
bool is_utf8(const char *p, size_t n) {
    for (size_t i = 0; i < n;) {
        unsigned char b = static_cast<unsigned char>(p[i]);
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (len > 1 &&
            (i + len > n || validate_utf8(reinterpret_cast<const unsigned char *>(p) + i) != 0))
            return false;
        i += len;
    }
    return true;
}

// With --charset, the text at p (well-formed UTF-8) as the code page writes it, in out; false
// for binary values and without --charset: the bytes are then written as received.
bool in_code_page(const Search &s, const char *p, size_t n, std::string &out) {
    if (s.o.charset.empty() || !is_utf8(p, n))
        return false;
    uint32_t len = static_cast<uint32_t>(n) + 1;
    char *local = static_cast<char *>(malloc(len));
    if (local == nullptr)
        return false;
    memcpy(local, p, n);
    local[n] = '\0';
    bool ok = xlate_utf8_to_local(&local, &len, 1) == 0 && len > 0;
    if (ok)
        out.assign(local, len - 1);
    free(local);
    return ok;
}

// Writes an entry: its DN, then each attribute and its values in one pass over the entry's
// BER with a cursor of its own (a bare copy of the message's element that reads the buffer in
// place, as the attribute walk of the library does), so that no value is copied or allocated
// on the way to the LDIF. The DN and types are printed as the server sent them (the handle
// translates nothing), and with --charset the DN and text values in the code page. false when
// the entry cannot be decoded.
bool print_entry(Search &s, LDAPMessage *entry) {
    LdifWriter &w = s.w;
    if (entry->msg_ber == nullptr)
        return false;
    BerElement it = *entry->msg_ber;
    const char *at = nullptr;
    uint32_t len = 0;
    if (element_header(it, &len) != LDAP_RES_SEARCH_ENTRY)
        return false;
    const char *op_end = it.ber_ptr + len;
    if (next_element(it, &at, &len) != 0x04)
        return false;
    std::string dn(at, len);
    in_code_page(s, at, len, dn);
    if (s.o.ldif_level < 2)
        ldif_put_comment(w, friendly_name(dn.c_str()).c_str());
    ldif_put_inline(w, "dn", dn);
    if (s.o.friendly_names)
        ldif_put_inline(w, "ufn", friendly_name(dn.c_str()));
    if (op_end < it.ber_end && static_cast<unsigned char>(*op_end) == 0xa0) {
        LDAPControl **ctrls = nullptr; // the entry's controls follow its protocol operation
        if (ldap_get_entry_controls(s.ld, entry, &ctrls) != 0)
            return false;
        print_controls(s, ctrls, nullptr);
        ldap_controls_free(ctrls);
    }
    if (element_header(it, &len) != 0x30)
        return false;
    const char *end = it.ber_ptr + len;
    while (it.ber_ptr < end) {
        const char *attr = nullptr;
        if (next_element(it, &attr, &len) != 0x30)
            return false;
        BerElement a = it;
        a.ber_ptr = const_cast<char *>(attr);
        a.ber_end = const_cast<char *>(attr) + len;
        const char *type = nullptr;
        uint32_t type_len = 0;
        const char *values = nullptr;
        uint32_t values_len = 0;
        if (next_element(a, &type, &type_len) != 0x04 ||
            next_element(a, &values, &values_len) != 0x31)
            return false;
        std::string_view name(type, type_len);
        bool always_base64 = ldif_always_base64(name);
        a.ber_ptr = const_cast<char *>(values);
        a.ber_end = const_cast<char *>(values) + values_len;
        if (s.o.attrs_only || values_len == 0)
            ldif_put_value(w, name, "", 0);
        while (!s.o.attrs_only && a.ber_ptr < a.ber_end) {
            const char *v = nullptr;
            uint32_t n = 0;
            if (next_element(a, &v, &n) != 0x04)
                return false;
            std::string local;
            if (in_code_page(s, v, n, local))
                ldif_put_value(w, name, local.data(), local.size(), always_base64);
            else
                ldif_put_value(w, name, v, n, always_base64);
        }
    }
    ldif_put_raw(w, "\n");
    return true;
}

void print_reference(Search &s, LDAPMessage *ref) {
    char **urls = nullptr;
    ldap_parse_reference(s.ld, ref, &urls, nullptr, 0);
    if (s.o.ldif_level < 2)
        ldif_put_comment(s.w, "search reference");
    for (char **u = urls; u != nullptr && *u != nullptr; u++) {
        if (s.o.ldif_level == 0)
            ldif_put_value(s.w, "ref", *u, strlen(*u));
        else
            ldif_put_comment(s.w, (std::string("ref") + *u).c_str());
    }
    ldap_value_free(urls);
    ldif_put_raw(s.w, "\n");
}

// The result of one search (or page): the "# search result" block of the extended form, the
// diagnostics on stderr. The paged-results cookie replaces *cookie. The result code.
int print_result(Search &s, LDAPMessage *res, struct berval **cookie) {
    const Options &o = s.o;
    LdifWriter &w = s.w;
    int code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    int id = ldap_msgid(res);
    int rc = ldap_parse_result(s.ld, res, &code, &matched, &text, &refs, &ctrls, 0);
    if (rc != 0) {
        fprintf(stderr, "korvldapsearch: search: %s (%d)\n", ldap_err2string(rc), rc);
        return rc;
    }
    if (o.ldif_level < 2) {
        ldif_put_comment(w, "search result");
        if (o.ldif_level == 0) {
            ldif_put_raw(w, "search: " + std::to_string(id) + "\n");
            ldif_put_raw(w, "result: " + std::to_string(code) + " " + result_text(code) + "\n");
            if (matched != nullptr && *matched != '\0')
                ldif_put_value(w, "matchedDN", matched, strlen(matched));
            if (text != nullptr && *text != '\0')
                ldif_put_value(w, "text", text, strlen(text));
            for (char **r = refs; r != nullptr && *r != nullptr; r++)
                ldif_put_value(w, "ref", *r, strlen(*r));
        }
    }
    ber_bvfree(*cookie);
    *cookie = nullptr;
    print_controls(s, ctrls, cookie);
    ldif_flush(w);
    // The extended form has said it all on standard output; the others say it here.
    if (o.ldif_level > 0) {
        if (code != 0)
            fprintf(stderr, "%s (%d)\n", result_text(code), code);
        if (matched != nullptr && *matched != '\0' && code != 0)
            fprintf(stderr, "Matched DN: %s\n", matched);
        if (text != nullptr && *text != '\0')
            fprintf(stderr, "Additional information: %s\n", text);
        for (char **r = refs; r != nullptr && *r != nullptr; r++)
            fprintf(stderr, "Referral: %s\n", *r);
    }
    ldap_memfree(matched);
    ldap_memfree(text);
    ldap_value_free(refs);
    ldap_controls_free(ctrls);
    return code;
}

// One entry kept for -S: its sort key and its LDIF.
struct Sorted {
    std::vector<std::string> key;
    std::string ldif;
};

std::vector<std::string> sort_key(Search &s, LDAPMessage *entry) {
    std::vector<std::string> key;
    if (s.o.sort_attr.empty()) {
        // By the DN's values, RDN after RDN, as ldapsearch sorts.
        char *dn = ldap_get_dn(s.ld, entry);
        char **rdns = dn != nullptr ? ldap_explode_dn(dn, 1) : nullptr;
        for (char **r = rdns; r != nullptr && *r != nullptr; r++)
            key.emplace_back(*r);
        if (rdns == nullptr && dn != nullptr)
            key.emplace_back(dn);
        ldap_value_free(rdns);
        ldap_memfree(dn);
        return key;
    }
    struct berval **vals = ldap_get_values_len(s.ld, entry, s.o.sort_attr.c_str());
    for (struct berval **v = vals; v != nullptr && *v != nullptr; v++)
        key.emplace_back((*v)->bv_val, (*v)->bv_len);
    ldap_value_free_len(vals);
    return key;
}

// Entries without the attribute go first; values compare case-insensitively, one by one.
bool sorts_before(const Sorted &a, const Sorted &b) {
    if (a.key.empty() || b.key.empty())
        return a.key.empty() && !b.key.empty();
    for (size_t i = 0; i < a.key.size() && i < b.key.size(); i++) {
        int c = strcasecmp(a.key[i].c_str(), b.key[i].c_str());
        if (c != 0)
            return c < 0;
    }
    return a.key.size() < b.key.size();
}

// Asks before the next page (pr=N/prompt), on standard output as ldapsearch does: a positive
// number becomes the page size, 0 stops, anything else (or the end of input) goes on.
bool next_page_wanted(Search &s) {
    fprintf(s.w.out, "Press [size] Enter for the next {%d|size} entries.\n", s.page_size);
    fflush(s.w.out);
    char line[64];
    if (fgets(line, sizeof line, stdin) == nullptr)
        return true;
    char *end = nullptr;
    long n = strtol(line, &end, 10);
    if (end == line)
        return true;
    if (n == 0)
        return false;
    if (n > 0 && n <= INT_MAX)
        s.page_size = static_cast<int>(n);
    return true;
}

// Asks for the next VLV window on standard output, as ldapsearch does: a window typed in is
// taken, anything else (or the end of input) moves the offset asked for on by AFTER (from 0
// after a window by value), with the list size of the last answer as the count. The windows end
// when the server refuses one (past the end of the list).
void next_window(Search &s) {
    fputs("Press [before/after(/offset/count|:value)] Enter for the next window.\n", s.w.out);
    fflush(s.w.out);
    char line[512];
    if (fgets(line, sizeof line, stdin) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] != '\0' && parse_window(s, line))
            return;
    }
    s.vlv_by_value = false;
    s.vlv_offset += s.vlv_after;
    s.vlv_count = static_cast<int>(s.vlv_size);
}

// Whether the next message of search id has yet to come from the network: nothing unread in
// its row or the connection's queue, nothing in the read-ahead and nothing waiting on the socket.
// (The tool is one thread: the table is read without its lock.) Referred servers are not looked
// at: while a referral is followed the answer is taken to be on its way.
bool next_read_blocks(const Search &s, int id) {
    const LDAPConn *conn = s.ld->ld_defconn;
    const LDAPMsgTable *table = conn != nullptr ? conn->lc_msgtable : nullptr;
    if (table == nullptr || id <= 0 || static_cast<unsigned>(id) >= table->mt_size)
        return true;
    const LDAPMsgTableRow &row = table->mt_rows[id];
    if (row.row_child != nullptr)
        return true;
    if (row.row_next_unread != nullptr || table->mt_queue_head != nullptr ||
        conn->lc_sb.sb_nb_ptr < conn->lc_sb.sb_nb_end)
        return false;
    struct pollfd p = {conn->lc_sb.sb_sd, POLLIN, 0};
    return conn->lc_sb.sb_sd < 0 || poll(&p, 1, 0) <= 0;
}

// Sends the search request; scope 3 (children, which the public functions refuse) goes to the
// request writer directly, the handle's default controls being none here. 0 or the code.
int send_search(Search &s, const std::string &base, const std::string &filter, LDAPControl **ctrls,
                int *id) {
    const Options &o = s.o;
    int limit = o.time_limit > 0 ? o.time_limit : o.conf_time_limit;
    struct timeval server_limit = {limit, 0};
    struct timeval *tv = limit > 0 ? &server_limit : nullptr;
    char **attrs = s.attrs.empty() ? nullptr : s.attrs.data();
    if (o.scope <= 2)
        return ldap_search_ext(s.ld, base.c_str(), o.scope, filter.c_str(), attrs,
                               o.attrs_only ? 1 : 0, ctrls, nullptr, tv, o.size_limit, id);
    int rc = ldap_start_operation(s.ld);
    if (rc != 0)
        return rc;
    rc = ldap_search_ext_direct(s.ld, base.c_str(), o.scope, filter.c_str(), attrs,
                                o.attrs_only ? 1 : 0, ctrls, o.size_limit, tv, id, nullptr);
    ldap_end_operation(s.ld);
    return rc;
}

// One search of filter, page after page with pr=, printing what arrives. The result code.
int run_search(Search &s, const std::string &base, const std::string &filter) {
    const Options &o = s.o;
    std::vector<Sorted> sorted;
    std::vector<std::string> refs_later;
    struct berval *cookie = nullptr;
    int rc = 0;
    // Blanks around the filter are refused before anything is sent, as ldapsearch refuses them.
    if (!filter.empty() && (isblank(static_cast<unsigned char>(filter[0])) ||
                            isblank(static_cast<unsigned char>(filter.back())))) {
        s.sent = false;
        fputs("korvldapsearch: search: Bad search filter (-7)\n", stderr);
        return kFilterRefused;
    }
    for (;;) {
        std::vector<LDAPControl *> ctrls;
        for (LDAPControl *c : s.fixed)
            if (c != nullptr)
                ctrls.push_back(c);
        LDAPControl *page = nullptr;
        LDAPControl *window = nullptr;
        if (s.vlv) {
            rc = make_window_control(s, &window);
            if (rc != 0)
                break;
            ctrls.push_back(window);
        }
        if (s.page_size > 0) {
            rc = ldap_create_page_control(s.ld, s.page_size, cookie, s.page_critical ? 'T' : 'F',
                                          &page);
            if (rc != 0)
                break;
            ctrls.push_back(page);
        }
        ctrls.push_back(nullptr);
        int id = -1;
        if (o.time_limit > 0 && s.t.deadline == std::chrono::steady_clock::time_point{})
            s.t.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.time_limit);
        rc = send_search(s, base, filter, ctrls.size() > 1 ? ctrls.data() : nullptr, &id);
        ldap_control_free(page);
        ldap_control_free(window);
        s.sent = rc == 0;
        if (rc != 0) {
            ber_bvfree(cookie);
            return tool_report_failure(s.t, "search", rc, false);
        }
        for (;;) {
            LDAPMessage *msg = nullptr;
            // What was printed goes out before the wait for the network, so that a reader of
            // the output sees each entry as it comes; while answers keep coming it stays
            // gathered in large writes.
            if (next_read_blocks(s, id))
                fflush(s.w.out);
            int type = tool_next_message(s.t, id, LDAP_MSG_ONE, &msg);
            if (type == 0) {
                ber_bvfree(cookie);
                return tool_timed_out(s.t, "search");
            }
            if (type < 0) {
                ber_bvfree(cookie);
                return tool_report_failure(s.t, "search", ldap_get_errno(s.ld), false);
            }
            s.responses++;
            if (type == LDAP_RES_SEARCH_ENTRY) {
                s.entries++;
                if (!print_entry(s, msg)) {
                    ldap_msgfree(msg);
                    ber_bvfree(cookie);
                    fprintf(stderr,
                            "korvldapsearch: search: an entry from the server cannot "
                            "be decoded: %s (%d)\n",
                            ldap_err2string(LDAP_DECODING_ERROR), LDAP_DECODING_ERROR);
                    return LDAP_DECODING_ERROR;
                }
                if (o.client_sort)
                    sorted.push_back({sort_key(s, msg), ldif_take(s.w)});
                else
                    ldif_flush(s.w);
                ldap_msgfree(msg);
                continue;
            }
            if (type == LDAP_RES_SEARCH_REFERENCE) {
                s.references++;
                print_reference(s, msg);
                if (o.client_sort) {
                    refs_later.push_back(ldif_take(s.w));
                } else {
                    ldif_flush(s.w);
                }
                ldap_msgfree(msg);
                continue;
            }
            if (o.client_sort) {
                std::stable_sort(sorted.begin(), sorted.end(), sorts_before);
                for (const Sorted &e : sorted)
                    fwrite(e.ldif.data(), 1, e.ldif.size(), s.w.out);
                for (const std::string &r : refs_later)
                    fwrite(r.data(), 1, r.size(), s.w.out);
                sorted.clear();
                refs_later.clear();
            }
            rc = print_result(s, msg, &cookie);
            ldap_msgfree(msg);
            break;
        }
        if (rc != 0 || s.page_size == 0 || cookie == nullptr || cookie->bv_len == 0)
            break;
        if (s.page_prompt && !next_page_wanted(s))
            break;
        print_header(s, base);
    }
    ber_bvfree(cookie);
    return rc;
}

void print_footer(Search &s) {
    if (s.o.ldif_level >= 2)
        return;
    std::string f = "\n# numResponses: " + std::to_string(s.responses) + "\n";
    if (s.entries > 0)
        f += "# numEntries: " + std::to_string(s.entries) + "\n";
    if (s.references > 0)
        f += "# numReferences: " + std::to_string(s.references) + "\n";
    ldif_put_raw(s.w, f);
    ldif_flush(s.w);
}

// The filter of one line of -f: the pattern with its %s replaced by the line (without a
// filter on the command line the pattern is the default filter, as in ldapsearch).
std::string filter_for_line(const Options &o, const std::string &line) {
    std::string f = o.filter;
    size_t at = f.find("%s");
    if (at != std::string::npos)
        f.replace(at, 2, line);
    return f;
}

int run_searches(Search &s, const std::string &base) {
    const Options &o = s.o;
    if (o.file.empty()) {
        for (;;) {
            int rc = run_search(s, base, o.filter);
            if (s.sent)
                print_footer(s);
            if (!s.vlv || rc != 0)
                return rc;
            next_window(s);
            s.entries = s.references = s.responses = 0;
            print_header(s, base);
        }
    }
    FILE *in = o.file == "-" ? stdin : fopen(o.file.c_str(), "r");
    if (in == nullptr) {
        fprintf(stderr, "korvldapsearch: cannot read %s: %s\n", o.file.c_str(), strerror(errno));
        return kUsageError;
    }
    int last = 0;
    bool first = true;
    std::string line;
    char chunk[4096];
    while (fgets(chunk, sizeof chunk, in) != nullptr) {
        line += chunk;
        if (line.back() != '\n' && !feof(in))
            continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::string filter = filter_for_line(o, line);
        line.clear();
        if (!first)
            ldif_put_raw(s.w, "\n");
        if (o.ldif_level < 2)
            ldif_put_raw(s.w, "#\n# filter: " + filter + "\n#\n");
        ldif_flush(s.w);
        first = false;
        s.entries = s.references = s.responses = 0;
        int rc = run_search(s, base, filter);
        if (s.sent)
            print_footer(s);
        if (rc != 0) {
            last = rc;
            if (!o.continue_on_error)
                break;
        }
    }
    if (in != stdin)
        fclose(in);
    return last;
}

} // namespace

int main(int argc, char **argv) {
    tool_name = "korvldapsearch";
    // Output goes out in large pieces (records are gathered by the LDIF writer, then here).
    static char out_buffer[256 * 1024];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    Options o;
    int rc = parse_command_line(argc, argv, o);
    if (rc >= 0)
        return rc;
    Search s{o, {o}, nullptr, {}, {}};
    if ((rc = tool_servers(s.t)) != kGo)
        return rc;
    std::string base = o.have_base || o.base_from_config ? o.base : "";

    s.w.wrap = o.wrap;
    s.w.value_files = o.value_files;
    s.w.file_dir = o.file_dir;
    s.w.file_prefix = o.file_prefix;
    for (const std::string &a : o.attrs)
        s.attrs.push_back(const_cast<char *>(a.c_str()));
    if (!s.attrs.empty())
        s.attrs.push_back(nullptr);
    if (const Extension *e = find_extension(o, "pr")) {
        s.page_size = atoi(e->value.c_str());
        s.page_prompt = e->value.find("/noprompt") == std::string::npos;
        s.page_critical = e->critical;
    }
    if (o.verbose)
        fprintf(stderr, "korvldapsearch: servers %s\n", s.t.hosts.c_str());
    if (o.dry_run) {
        print_header(s, base);
        return 0;
    }

    std::string password;
    if ((rc = tool_open(s.t, password)) != kGo)
        return rc;
    s.ld = s.t.ld;
    // -C prints each search reference where it came, as ldapsearch does: those it follows
    // before what they lead to, those it cannot follow as the server sent them (and a referral
    // result it cannot follow is the result, code 10 and its URLs).
    int chase = o.chase ? 1 : 0;
    ldap_set_option(s.ld, LDAP_OPT_KEEP_FOLLOWED_REFERENCES, &chase);
    ldap_set_option(s.ld, LDAP_OPT_KEEP_UNFOLLOWED_REFERRALS, &chase);
    if (!o.charset.empty() &&
        ((rc = ldap_set_iconv_local_charset(o.charset.c_str())) != 0 ||
         (rc = ldap_set_option(s.ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(0))) != 0)) {
        const char *tables = getenv("UCXDIR");
        fprintf(stderr, "korvldapsearch: cannot use the character set \"%s\": %s%s%s%s\n",
                o.charset.c_str(),
                rc == LDAP_PARAM_ERROR ? "not one of those --help lists" : ldap_err2string(rc),
                rc == LDAP_LOCAL_ERROR ? " (no code-set table in " : "",
                rc == LDAP_LOCAL_ERROR && tables != nullptr ? tables : "",
                rc == LDAP_LOCAL_ERROR ? ")" : "");
        ldap_unbind(s.ld);
        wipe(password);
        return kUsageError;
    }

    rc = tool_bind(s.t, password);
    if (rc == 0 && o.whoami) {
        rc = tool_print_whoami(s.t);
    } else if (rc == 0) {
        if (o.verbose) {
            fprintf(stderr, "filter%s: %s\nrequesting:", o.file.empty() ? "" : " pattern",
                    o.filter.c_str());
            for (const std::string &a : o.attrs)
                fprintf(stderr, " %s", a.c_str());
            fputs(o.attrs.empty() ? " All userApplication attributes\n" : "\n", stderr);
        }
        rc = build_fixed_controls(s);
        if (rc == 0) {
            print_header(s, base);
            rc = run_searches(s, base);
        }
    }
    for (LDAPControl *c : s.fixed)
        ldap_control_free(c);
    fflush(stdout);
    ldap_unbind(s.ld);
    return rc;
}
