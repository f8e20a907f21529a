// Server discovery. A call works on its own LocateState: it reads the server-information file,
// works out the DNS domains and name servers, and for each name server asks every domain for
// the servers of the service (SRV, else TXT, else CNAME records), then each server's host for
// its TXT host information. Results are ordered by priority and spread by weight.
#include "ldap_dns.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "debug.h"
#include "ldap_clientosutils.h"
#include "ldap_userinfo.h"

// Locates LDAP servers through nested loops: service and protocol pairs, then name variants, then
// name servers, then domains, stopping at the first pass that succeeds. The helpers share one
// LocateState, and an answer must get through check_answer before collect_servers or
// apply_host_info walk it, since that call sets where the records start and how many there are.
// Entries sit in ls_found while one domain is worked on and then move to ls_result, so an entry
// has one owning list at a time. The socket stays open across the domains of a pass. The
// configuration reader and writer, the DN filter, the weight shuffle and the message parser can
// also be called without any socket.
#define DNS_UDP_SIZE 512
#define DNS_HEADER 12
#define DNS_TYPE_CNAME 5
#define DNS_TYPE_TXT 16
#define DNS_TYPE_SRV 33
#define DNS_TYPE_ANY 255
// Mask for the second 16-bit word of the DNS header, as get16 assembles it.
#define DNS_FLAG_TC 0x0200
// Longest decoded name in text form; buffers for decode_name add one octet for the terminator.
#define DNS_MAX_NAME 255
#define TRANSPORT_UDP 1
#define TRANSPORT_TCP 2
#define CONF_LINE 1024
#define DNS_WRONG_PACKET 1 // internal: an answer to some other query

static const char default_server_info_file[] = "/etc/ldap_server_info.conf";
static const char default_resolv_conf[] = "/etc/resolv.conf";

// Stands in for a null request. The values are positional, so a change in the field order of
// LDAPLocateRequest has to be followed here.
static const LDAPLocateRequest default_request = {
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 10, nullptr, nullptr, nullptr};

// State of one search. It is zeroed before use, after which ls_sd must be set to -1, because 0 is
// a valid descriptor and close_socket would close it.
struct LocateState {
    // Borrowed: points at the current element of ls_domains, or at the caller's string in
    // ldap_dns_parse_message.
    const char *ls_domain; // current DNS domain
    // 0 tries UDP and falls back to TCP, 2 uses TCP from the start, and other values stay with
    // UDP.
    int ls_conn_type;
    // Seconds for one wait, not for the whole search; zero or less means waiting without a limit.
    int ls_timeout;
    // 1 uses the file alone, 2 uses DNS alone; otherwise DNS is asked for those domains where the
    // file gave nothing.
    int ls_source;
    char **ls_domains; // owned when ls_own_domains
    char **ls_servers; // owned when ls_own_servers
    int ls_own_domains;
    int ls_own_servers;
    const char *ls_dn_filter;
    int ls_sd; // -1 when closed
    int ls_transport;
    struct sockaddr_storage ls_addr;
    socklen_t ls_addrlen;
    const char *ls_service;
    const char *ls_protocol;
    // Owned; rebuilt for each domain of a pass.
    char *ls_query_name;
    uint16_t ls_msgid;   // next query's id
    uint16_t ls_last_id; // id of the query last sent
    int ls_rcode;
    // Counts truncated answers that were used anyway; reset at the start of a pass, so it
    // describes the list in ls_result.
    int ls_truncated;
    unsigned char *ls_buf;
    size_t ls_buflen; // octets in ls_buf
    // Allocated size, which may exceed ls_buflen. It stays 0 when ls_buf is borrowed from a
    // caller.
    size_t ls_bufcap;
    // Read cursor of next_record; rewound to ls_after_question before each walk over the answers.
    size_t ls_pos;
    size_t ls_after_question;
    unsigned ls_ancount;
    // Servers of the domain being worked on, sorted by priority.
    LDAPServerEntry *ls_found;
    // Servers of the finished domains of the current pass, in domain order.
    LDAPServerEntry *ls_result;
    // Parsed file entries. They are kept for the whole search and copied from, not moved.
    LDAPServerEntry *ls_file;
};

// A null result can mean a null input or no memory, so a caller that must tell them apart compares
// with the source, as copy_entry does.
static char *dup_or_null(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

// Does not touch the neighbours' links: an entry still in a list has to go through unlink_entry
// first.
static void free_entry(LDAPServerEntry *e) {
    free(e->se_host);
    free(e->se_suffix);
    free(e->se_service);
    free(e->se_domain);
    free(e->se_vendor);
    free(e->se_info);
    free(e);
}

static void free_list(LDAPServerEntry *list) {
    while (list != nullptr) {
        LDAPServerEntry *next = list->se_next;
        free_entry(list);
        list = next;
    }
}

int ldap_server_free_list(LDAPServerEntry *list) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_server_free_list(%p)\n", (void *)list);
    free_list(list);
    return 0;
}

static void free_strings(char **v) {
    if (v == nullptr)
        return;
    for (char **p = v; *p != nullptr; p++)
        free(*p);
    free(v);
}

// Appends a copy of s to a null-terminated array; 0 or 90.
static int append_string(char ***v, const char *s, size_t len) {
    size_t n = 0;
    while (*v != nullptr && (*v)[n] != nullptr)
        n++;
    // Two more slots than the present strings: one for the new string and one for the terminator.
    char **nv = (char **)realloc(*v, (n + 2) * sizeof *nv);
    if (nv == nullptr)
        return LDAP_NO_MEMORY;
    *v = nv;
    // The terminator goes in before the copy is made. If strndup then fails, slot n is null as
    // well, so the array is still well formed and free_strings can release it.
    nv[n + 1] = nullptr;
    if ((nv[n] = strndup(s, len)) == nullptr)
        return LDAP_NO_MEMORY;
    return LDAP_SUCCESS;
}

// Inserts before the first entry of strictly greater priority.
static void insert_by_priority(LDAPServerEntry **list, LDAPServerEntry *e) {
    LDAPServerEntry *prev = nullptr, *p = *list;
    // Walking past equal priorities keeps arrival order among them: adding a 10 to 10, 20 gives
    // 10, new 10, 20. It also keeps equal priorities adjacent, which ldap_dns_load_balance relies
    // on to find its runs.
    while (p != nullptr && p->se_priority <= e->se_priority) {
        prev = p;
        p = p->se_next;
    }
    e->se_prev = prev;
    e->se_next = p;
    if (p != nullptr)
        p->se_prev = e;
    if (prev != nullptr)
        prev->se_next = e;
    else
        *list = e;
}

// Joins without sorting, so priorities order the servers within a domain while the domains keep
// their own sequence. Ownership of the second list passes to the first.
static void append_list(LDAPServerEntry **list, LDAPServerEntry *more) {
    if (more == nullptr)
        return;
    LDAPServerEntry *tail = *list;
    if (tail == nullptr) {
        *list = more;
        return;
    }
    while (tail->se_next != nullptr)
        tail = tail->se_next;
    tail->se_next = more;
    more->se_prev = tail;
}

static void unlink_entry(LDAPServerEntry **list, LDAPServerEntry *e) {
    if (e->se_prev != nullptr)
        e->se_prev->se_next = e->se_next;
    else
        *list = e->se_next;
    if (e->se_next != nullptr)
        e->se_next->se_prev = e->se_prev;
    // Cleared links let the entry be freed or joined to another list without dragging its old
    // neighbours along.
    e->se_prev = e->se_next = nullptr;
}

static LDAPServerEntry *copy_entry(const LDAPServerEntry *s) {
    LDAPServerEntry *e = (LDAPServerEntry *)calloc(1, sizeof *e);
    if (e == nullptr)
        return nullptr;
    *e = *s;
    // The structure copy brought over the numbers but also the source's pointers. All six strings
    // are replaced before the failure test below, so free_entry there releases copies and not the
    // strings of the source.
    e->se_prev = e->se_next = nullptr;
    e->se_host = dup_or_null(s->se_host);
    e->se_suffix = dup_or_null(s->se_suffix);
    e->se_service = dup_or_null(s->se_service);
    e->se_domain = dup_or_null(s->se_domain);
    e->se_vendor = dup_or_null(s->se_vendor);
    e->se_info = dup_or_null(s->se_info);
    if ((s->se_host && !e->se_host) || (s->se_suffix && !e->se_suffix) ||
        (s->se_service && !e->se_service) || (s->se_domain && !e->se_domain) ||
        (s->se_vendor && !e->se_vendor) || (s->se_info && !e->se_info)) {
        free_entry(e);
        return nullptr;
    }
    return e;
}

// ---- DN filter ----

// Splits a DN at its commas into RDN spans without surrounding blanks; -1 when an RDN is empty
// or there are more than max.
static int split_rdns(const char *dn, const char **rs, const char **re, int max) {
    int n = 0;
    // The step p++ skips the comma that ended the previous RDN. For "ou=a, o=b" the spans are
    // "ou=a" and "o=b"; an empty string has one empty RDN and so gives -1.
    for (const char *p = dn;; p++) {
        const char *s = p;
        while (*p != '\0' && *p != ',')
            p++;
        const char *e = p;
        while (s < e && isblank((unsigned char)*s))
            s++;
        while (e > s && isblank((unsigned char)e[-1]))
            e--;
        // Testing n against max before storing keeps both span arrays within bounds.
        if (e == s || n == max)
            return -1;
        rs[n] = s;
        re[n] = e;
        n++;
        if (*p == '\0')
            return n;
    }
}

// Tells whether the suffix ends with the RDNs of the filter, ignoring case and blanks around
// commas. Filter "o=example" accepts "ou=sales, O=Example", where one RDN is compared with the
// last of two. A null filter accepts everything; with a filter set, a server without a suffix is
// refused.
int ldap_dns_dn_matches(const char *filter, const char *suffix) {
    if (filter == nullptr)
        return 1;
    if (suffix == nullptr)
        return 0;
    enum { MAX_RDNS = 64 };
    const char *fs[MAX_RDNS], *fe[MAX_RDNS], *ss[MAX_RDNS], *se[MAX_RDNS];
    int nf = split_rdns(filter, fs, fe, MAX_RDNS);
    int ns = split_rdns(suffix, ss, se, MAX_RDNS);
    // An empty or malformed DN on either side matches nothing, which makes an empty filter quite
    // different from a null one. A suffix shorter than the filter cannot lie below it.
    if (nf < 0 || ns < 0 || ns < nf)
        return 0;
    // Both arrays are indexed from their ends, since the RDN nearest the root comes last in a DN.
    for (int i = 1; i <= nf; i++) {
        size_t fl = (size_t)(fe[nf - i] - fs[nf - i]), sl = (size_t)(se[ns - i] - ss[ns - i]);
        if (fl != sl || strncasecmp(fs[nf - i], ss[ns - i], fl) != 0)
            return 0;
    }
    return 1;
}

// ---- load redistribution ----

void ldap_dns_load_balance(LDAPServerEntry **list, unsigned *seed) {
    // Reorders entries of equal priority by weighted random draws, run by run, and links the runs
    // together again. The list must already have equal priorities side by side; the entries
    // themselves are relinked, not copied.
    LDAPServerEntry *out = nullptr, *out_tail = nullptr;
    LDAPServerEntry *p = *list;
    while (p != nullptr) {
        LDAPServerEntry *q = p;
        unsigned n = 0, total = 0;
        while (q != nullptr && q->se_priority == p->se_priority) {
            n++;
            total += q->se_weight;
            q = q->se_next;
        }
        // [p, q) is one run; detach it.
        LDAPServerEntry *run = p;
        // The last run already ends in null; an earlier one must be cut from its successor, or the
        // draws below would wander into entries of the next priority.
        if (q != nullptr) {
            q->se_prev->se_next = nullptr;
            q->se_prev = nullptr;
        }
        p = q;
        LDAPServerEntry *ordered = run;
        // A single entry or a run without weights has nothing to spread, so it keeps its order and
        // uses up no random number.
        if (n > 1 && total > 0) {
            ordered = nullptr;
            LDAPServerEntry *otail = nullptr;
            unsigned remaining = total;
            while (run != nullptr) {
                int r = rand_r(seed);
                // A draw between 0 and 1, both included. With weights 30 and 10 and a draw of 0.8,
                // the running sums are 0.75 and 1.0, so the second entry comes first; the
                // remaining 30 is then sure to be picked.
                double value = (double)r / RAND_MAX;
                double sum = 0;
                LDAPServerEntry *chosen = nullptr;
                for (LDAPServerEntry *e = run; e != nullptr; e = e->se_next) {
                    sum += (double)e->se_weight / remaining;
                    // Without the weight test, a draw of exactly 0 would select a leading entry of
                    // weight 0.
                    if (e->se_weight > 0 && sum >= value) {
                        chosen = e;
                        break;
                    }
                }
                // Rounding can leave the sum a little below 1 while the draw is 1; the draw is
                // then repeated.
                if (chosen == nullptr)
                    continue;
                LDAP_TRACE(LDAP_TRC_API, "ldapdns: loadBalance select: %d %f %d/%d %s\n", r, value,
                           chosen->se_weight, remaining, chosen->se_host);
                // Must be worked out before the subtraction. Equality means that the chosen entry
                // holds all the weight still left, so the others in the run weigh nothing.
                int last = remaining == chosen->se_weight;
                remaining -= chosen->se_weight;
                unlink_entry(&run, chosen);
                if (otail != nullptr) {
                    otail->se_next = chosen;
                    chosen->se_prev = otail;
                } else {
                    ordered = chosen;
                }
                otail = chosen;
                // Leaving here also keeps remaining, now 0, from becoming a divisor in another
                // round.
                if (last) {
                    otail->se_next = run; // the rest weigh nothing and keep their order
                    if (run != nullptr)
                        run->se_prev = otail;
                    break;
                }
            }
        }
        // A run holds at least one entry, so ordered is not null here.
        if (out_tail != nullptr) {
            out_tail->se_next = ordered;
            ordered->se_prev = out_tail;
        } else {
            out = ordered;
        }
        for (out_tail = ordered; out_tail->se_next != nullptr; out_tail = out_tail->se_next)
            ;
    }
    *list = out;
}

// ---- server-information file ----

static const char *skip_blanks(const char *p) {
    // Stops at line ends, so a caller can look for the next item without leaving its line.
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

static int is_line_end(char c) {
    return c == '\0' || c == '\n' || c == '\r';
}

// A blank-separated word at *p: [*s, *e). Gives 0 when there is none.
static int next_word(const char **p, const char **s, const char **e) {
    // The position moves forward even when no word is found, past the blanks. Quotes have no
    // special meaning here; parse_server_line looks for them itself.
    const char *q = skip_blanks(*p);
    *s = q;
    while (!is_line_end(*q) && *q != ' ' && *q != '\t')
        q++;
    *e = q;
    *p = q;
    return *e > *s;
}

// An empty range fails, and so do signs and blanks, which strtoul would otherwise accept.
static int digits_only(const char *s, const char *e) {
    if (s == e)
        return 0;
    for (; s < e; s++)
        if (!isdigit((unsigned char)*s))
            return 0;
    return 1;
}

// A double-quoted string at *p with \" and \\ escapes; "" gives null. -1 when malformed,
// 90 when memory runs out, 0 otherwise.
static int quoted_string(const char **p, char **out) {
    // Goes over the text twice: first to find the closing quote and count the decoded characters,
    // then to copy them. For "a\"b" the count is 3, because an escape pair counts once.
    const char *q = *p;
    *out = nullptr;
    if (*q != '"')
        return -1;
    q++;
    size_t n = 0;
    const char *s = q;
    for (; *q != '"'; q++, n++) {
        if (is_line_end(*q))
            return -1;
        // A backslash before any other character is kept as it stands. Both loops must use this
        // same test, or the count would not match what is copied.
        if (*q == '\\' && (q[1] == '"' || q[1] == '\\'))
            q++;
    }
    *p = q + 1;
    // The position is already past the closing quote, so an empty string still fills its place in
    // the line and the next string goes to the next field.
    if (n == 0)
        return 0;
    char *v = (char *)malloc(n + 1);
    if (v == nullptr)
        return LDAP_NO_MEMORY;
    size_t i = 0;
    for (q = s; *q != '"'; q++) {
        if (*q == '\\' && (q[1] == '"' || q[1] == '\\'))
            q++;
        v[i++] = *q;
    }
    v[i] = '\0';
    *out = v;
    return 0;
}

// One server line; gives 0, -1 (invalid line) or 90.
static int parse_server_line(const char *line, LDAPServerEntry **out) {
    *out = nullptr;
    // The entry is built in place and freed on any failure, so a caller gets a complete entry or
    // none.
    LDAPServerEntry *e = (LDAPServerEntry *)calloc(1, sizeof *e);
    if (e == nullptr)
        return LDAP_NO_MEMORY;
    const char *p = line, *s, *w;
    // Service, domain and host are required and must be bare words, in this order.
    char **words[3] = {&e->se_service, &e->se_domain, &e->se_host};
    // Defaults for numbers left out. A line "ldap example.com host1 10" gets priority 10, weight 0
    // and port 389.
    unsigned long nums[5] = {0, 0, 389, 0, 0}; // priority, weight, port, replica, security
    char **strs[3] = {&e->se_suffix, &e->se_vendor, &e->se_info};
    int rc = -1;
    for (int i = 0; i < 3; i++) {
        if (!next_word(&p, &s, &w))
            goto done;
        if ((*words[i] = strndup(s, (size_t)(w - s))) == nullptr) {
            rc = LDAP_NO_MEMORY;
            goto done;
        }
    }
    for (int i = 0; i < 5; i++) {
        const char *save = p;
        // The numbers may stop early, at the line end or at the first quoted string. The position
        // is put back so that the string loop sees the quote.
        if (*skip_blanks(p) == '"' || !next_word(&p, &s, &w)) {
            p = save;
            break;
        }
        // Five digits at most keep strtoul far from overflow, and the test for 65535 then makes
        // the casts to 16 bits lossless.
        if (!digits_only(s, w) || w - s > 5)
            goto done;
        nums[i] = strtoul(s, nullptr, 10);
        if (nums[i] > 65535)
            goto done;
    }
    for (int i = 0; i < 3; i++) {
        p = skip_blanks(p);
        if (is_line_end(*p))
            break;
        // A sixth number also ends up here and makes the line invalid, since it does not begin
        // with a quote.
        int qrc = quoted_string(&p, strs[i]);
        if (qrc != 0) {
            rc = qrc;
            goto done;
        }
        // Strings need a blank between them: "a""b" is refused.
        if (!is_line_end(*p) && *p != ' ' && *p != '\t')
            goto done;
    }
    if (!is_line_end(*skip_blanks(p)))
        goto done;
    e->se_priority = (uint16_t)nums[0];
    e->se_weight = (uint16_t)nums[1];
    e->se_port = (uint16_t)nums[2];
    e->se_replica = (int)nums[3];
    e->se_security = (int)nums[4];
    *out = e;
    // Ownership has gone to the caller; the null keeps the shared exit from freeing the entry.
    e = nullptr;
    rc = 0;
done:
    if (e != nullptr)
        free_entry(e);
    return rc;
}

// Reads a whole configuration or nothing: one bad line discards the entries read before it. The
// first line that is neither blank nor a comment must be the expiry time, and the rest are
// servers, kept in file order. A file without servers succeeds with a null list. The stream stays
// open for the caller to close.
int ldap_server_conf_parse(FILE *f, LDAPServerEntry **list) {
    *list = nullptr;
    char line[CONF_LINE];
    int have_expiry = 0, rc = LDAP_SUCCESS;
    LDAPServerEntry *head = nullptr, *tail = nullptr;
    while (fgets(line, sizeof line, f) != nullptr) {
        size_t len = strlen(line);
        // A line that does not fit the buffer is not split into two.
        if (len == sizeof line - 1 && line[len - 1] != '\n' && !feof(f)) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: invalid line in configuration file: %s", line);
            rc = LDAP_DNS_CONF_FILE_ERROR;
            break;
        }
        const char *p = skip_blanks(line);
        if (*p == '#' || is_line_end(*p))
            continue;
        if (!have_expiry) {
            const char *s, *w;
            // The result needs no test, because the line is known to hold something other than
            // blanks.
            next_word(&p, &s, &w);
            // The expiry must stand alone on its line. With up to 20 digits strtoull may saturate,
            // which still reads as a time far ahead.
            if (!digits_only(s, w) || w - s > 20 || !is_line_end(*skip_blanks(p))) {
                LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: invalid line in configuration file: %s", line);
                rc = LDAP_DNS_CONF_FILE_ERROR;
                break;
            }
            unsigned long long expiry = strtoull(s, nullptr, 10);
            // Zero stands for no expiry, and a time equal to the present second is still accepted.
            if (expiry != 0 && expiry < (unsigned long long)time(nullptr)) {
                LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: configuration file has expired\n");
                rc = LDAP_DNS_CONF_FILE_ERROR;
                break;
            }
            have_expiry = 1;
            continue;
        }
        LDAPServerEntry *e;
        int lrc = parse_server_line(p, &e);
        if (lrc == LDAP_NO_MEMORY) {
            rc = LDAP_NO_MEMORY;
            break;
        }
        if (lrc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: invalid line in configuration file: %s", line);
            rc = LDAP_DNS_CONF_FILE_ERROR;
            break;
        }
        if (tail != nullptr) {
            tail->se_next = e;
            e->se_prev = tail;
        } else {
            head = e;
        }
        tail = e;
    }
    if (rc != LDAP_SUCCESS)
        free_list(head);
    else
        *list = head;
    return rc;
}

// Gives a setting or its fallback as a string the caller must free. An empty setting counts as
// unset, so null means that memory ran out.
static char *setting_or(const char *name, const char *fallback) {
    char *v = ldap_getenv(name);
    if (v != nullptr && v[0] == '\0') {
        free(v);
        v = nullptr;
    }
    return v != nullptr ? v : strdup(fallback);
}

static int read_server_conf(const char *file, LDAPServerEntry **list) {
    *list = nullptr;
    // A file named by the caller takes precedence over the environment, which in turn precedes the
    // built-in path.
    char *path = file != nullptr ? strdup(file)
                                 : setting_or("ZUNLDAP_SERVER_INFO_FILE", default_server_info_file);
    if (path == nullptr)
        return LDAP_NO_MEMORY;
    int rc;
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Error opening configuration file %s: rc = %d\n", path,
                   errno);
        rc = LDAP_DNS_CONF_FILE_ERROR;
    } else {
        rc = ldap_server_conf_parse(f, list);
        fclose(f);
    }
    free(path);
    return rc;
}

// Inverse of quoted_string. A null is written as "" and comes back as null; an empty string comes
// back as null too.
static int put_quoted(FILE *f, const char *s) {
    if (fputs(" \"", f) == EOF)
        return 0;
    for (; s != nullptr && *s != '\0'; s++)
        if (((*s == '"' || *s == '\\') && fputc('\\', f) == EOF) || fputc(*s, f) == EOF)
            return 0;
    return fputc('"', f) != EOF;
}

static int make_parent_dirs(const char *file) {
    char *path = strdup(file);
    if (path == nullptr)
        return LDAP_NO_MEMORY;
    int rc = LDAP_SUCCESS;
    // The search starts at the second character, so a leading slash is not taken for a directory
    // with an empty name. For "/a/b/c.conf" it creates "/a" and then "/a/b"; the last component is
    // left to fopen.
    for (char *p = strchr(path + 1, '/'); p != nullptr; p = strchr(p + 1, '/')) {
        *p = '\0';
        // Directories that exist already are expected, as are ones made by another process in the
        // meantime.
        if (mkdir(path, 0755) != 0 && errno != EEXIST) {
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "ldapdns: Error creating configuration file path %s: rc = %d\n", path,
                       errno);
            rc = LDAP_LOCAL_ERROR;
            break;
        }
        *p = '/';
    }
    free(path);
    return rc;
}

// Writes the form that ldap_server_conf_parse reads, replacing what the file held. The list stays
// with the caller.
int ldap_server_conf_save(const char *file, unsigned long ttl, LDAPServerEntry *list) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_server_cache_save(%s, %lu, %p)\n", file ? file : "(null)", ttl,
               (void *)list);
    if (file == nullptr)
        return LDAP_PARAM_ERROR;
    int rc = make_parent_dirs(file);
    if (rc != LDAP_SUCCESS)
        return rc;
    FILE *f = fopen(file, "w");
    if (f == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Error opening configuration file %s: rc = %d\n", file,
                   errno);
        return LDAP_LOCAL_ERROR;
    }
    // The lifetime is relative, the stored value absolute: with ttl 3600 the file expires an hour
    // after this call. A ttl of 0 stays 0 and means no expiry.
    unsigned long expiry = ttl != 0 ? (unsigned long)time(nullptr) + ttl : 0;
    // The expiry is the one line of this header without a leading #, so the parser meets it first.
    int ok = fprintf(f,
                     "# LDAP configuration file.\n"
                     "#\n"
                     "# The next line is the time at which this file expires, as a UNIX time_t.\n"
                     "# A value of 0 means that the file will not expire.\n"
                     "%lu\n"
                     "#\n"
                     "#\tservice domain host priority weight port replica sec_flag \"suffix\" "
                     "\"vendor\" \"info\"\n"
                     "# where:\n"
                     "#\tservice = service_key[.network_domain]\n"
                     "# Only service, domain and host are required\n",
                     expiry) > 0;
    for (LDAPServerEntry *e = list; ok && e != nullptr; e = e->se_next) {
        // The parser requires these three words; a line lacking one would make it reject the whole
        // file.
        if (e->se_service == nullptr || e->se_domain == nullptr || e->se_host == nullptr)
            continue;
        // The five numbers follow the order of nums in parse_server_line, and the three strings
        // follow that of strs. They are written even when zero or null, so that later fields keep
        // their places.
        ok = fprintf(f, "%s %s %s %d %d %d %d %d", e->se_service, e->se_domain, e->se_host,
                     e->se_priority, e->se_weight, e->se_port, e->se_replica, e->se_security) > 0 &&
             put_quoted(f, e->se_suffix) && put_quoted(f, e->se_vendor) &&
             put_quoted(f, e->se_info) && fputc('\n', f) != EOF;
    }
    // Buffered output may reach the disk here for the first time, so a failed close counts as a
    // failed save.
    if (fclose(f) != 0)
        ok = 0;
    return ok ? LDAP_SUCCESS : LDAP_LOCAL_ERROR;
}

// ---- domains and name servers ----

// Reads the resolver configuration: "nameserver" lines when servers is non-null, the last
// "domain" or "search" line when domains is non-null. Gives 0, 90 or -1 (cannot open).
static int read_resolv_conf(char ***servers, char ***domains) {
    char *path = setting_or("ZUNLDAP_RESOLV_CONF", default_resolv_conf);
    if (path == nullptr)
        return LDAP_NO_MEMORY;
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        // Without this file there are no name servers, but a missing domain can still come from
        // the host name; hence the trace in one case and not in the other.
        if (servers != nullptr)
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Can't open %s: rc = %d\n", path, errno);
        free(path);
        return -1;
    }
    free(path);
    char line[CONF_LINE];
    int rc = LDAP_SUCCESS;
    char **found = nullptr;
    while (rc == LDAP_SUCCESS && fgets(line, sizeof line, f) != nullptr) {
        const char *p = line, *s, *e;
        if (!next_word(&p, &s, &e))
            continue;
        // Comparing the length as well as the text keeps longer words such as "nameservers" from
        // matching.
        size_t kw = (size_t)(e - s);
        const char *rest = skip_blanks(p);
        size_t rlen = strcspn(rest, "\r\n");
        while (rlen > 0 && (rest[rlen - 1] == ' ' || rest[rlen - 1] == '\t'))
            rlen--;
        if (servers != nullptr && kw == 10 && strncmp(s, "nameserver", 10) == 0 && rlen > 0) {
            // Goes straight into the caller's array, so after a failure the strings gathered so
            // far are still the caller's to free.
            rc = append_string(servers, rest, rlen);
        } else if (domains != nullptr && kw == 6 && strncmp(s, "domain", 6) == 0 && rlen > 0) {
            // A later line replaces what an earlier "domain" or "search" line gave. "domain" takes
            // the rest of the line as one name, while "search" takes it word by word.
            free_strings(found);
            found = nullptr;
            rc = append_string(&found, rest, rlen);
        } else if (domains != nullptr && kw == 6 && strncmp(s, "search", 6) == 0) {
            // A "search" line without names still clears the earlier list.
            free_strings(found);
            found = nullptr;
            while (rc == LDAP_SUCCESS && next_word(&p, &s, &e))
                rc = append_string(&found, s, (size_t)(e - s));
        }
    }
    fclose(f);
    if (rc == LDAP_SUCCESS && domains != nullptr && found != nullptr) {
        *domains = found;
        found = nullptr;
    }
    free_strings(found);
    return rc;
}

// The domain of the local host name (after its first dot), or the code 136.
static int host_name_domain(char ***domains) {
    // For the host name "a.example.com" this adds "example.com".
    char name[257];
    if (gethostname(name, sizeof name - 1) != 0)
        return LDAP_DNS_RESOLVE_ERROR;
    // gethostname need not terminate a name that it had to cut.
    name[sizeof name - 1] = '\0';
    const char *dot = strchr(name, '.');
    // A name with no dot, or with nothing after its first dot, yields no domain.
    if (dot == nullptr || dot[1] == '\0')
        return LDAP_DNS_RESOLVE_ERROR;
    return append_string(domains, dot + 1, strlen(dot + 1));
}

// Fills in whichever of the two lists the request left out. Domains come from LOCALDOMAIN, else
// from the resolver file, else from the host name; name servers come from the resolver file alone.
static int find_domains_and_servers(struct LocateState *st) {
    // A search of the file alone needs no name server, so a missing resolver file must not make it
    // fail.
    int need_servers = st->ls_servers == nullptr && st->ls_source != 1;
    int rc = LDAP_SUCCESS;
    if (st->ls_domains == nullptr) {
        char *local = ldap_getenv("LOCALDOMAIN");
        if (local != nullptr && local[0] != '\0')
            rc = append_string(&st->ls_domains, local, strlen(local));
        free(local);
        // Set before the result is tested, so that a partly built array is still freed by
        // ldap_server_locate.
        st->ls_own_domains = 1;
        if (rc != LDAP_SUCCESS)
            return rc;
    }
    if (need_servers) {
        st->ls_own_servers = 1;
        // Domains are asked for only when still missing; otherwise the file would add a second
        // source to those already set.
        rc = read_resolv_conf(&st->ls_servers,
                              st->ls_domains == nullptr ? &st->ls_domains : nullptr);
        // The -1 must be turned into a proper code here, because ldap_server_locate takes -1 for a
        // DNS response code and goes on to treat it as success.
        if (rc == -1)
            return LDAP_DNS_RESOLVE_ERROR;
        if (rc != LDAP_SUCCESS)
            return rc;
        if (st->ls_servers == nullptr)
            return LDAP_DNS_RESOLVE_ERROR;
    } else if (st->ls_domains == nullptr) {
        rc = read_resolv_conf(nullptr, &st->ls_domains);
        // A file that cannot be opened is tolerated, as the host name remains to be tried.
        if (rc != LDAP_SUCCESS && rc != -1)
            return rc;
    }
    if (st->ls_domains == nullptr)
        return host_name_domain(&st->ls_domains);
    return LDAP_SUCCESS;
}

// ---- DNS transport ----

static void close_socket(struct LocateState *st) {
    if (st->ls_sd >= 0)
        close(st->ls_sd);
    st->ls_sd = -1;
}

// 1 readable or writable, 0 timed out, -1 error.
static int wait_for(int sd, int write, int timeout) {
    struct timeval tv = {timeout, 0};
    int n = ldap_poll_sd(sd, write ? POLLOUT : POLLIN, &tv);
    return n > 0 ? 1 : n;
}

static int connect_server(struct LocateState *st, const char *server, int transport) {
    struct addrinfo hints, *res = nullptr, *ai;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = transport == TRANSPORT_UDP ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    // A name server given by name is looked up for no longer than the connect may take.
    struct timeval bound = {st->ls_timeout, 0};
    int why;
    int grc = nuv_resolve(server, "53", &hints, st->ls_timeout > 0 ? &bound : nullptr, &res, &why);
    for (ai = grc == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next)
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
            break;
    if (ai == nullptr) {
        if (res != nullptr)
            freeaddrinfo(res);
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: no PF_INET or PF_INET6 addr configured\n");
        return LDAP_LOCAL_ERROR;
    }
    memcpy(&st->ls_addr, ai->ai_addr, ai->ai_addrlen);
    st->ls_addrlen = ai->ai_addrlen;
    freeaddrinfo(res);
    if (st->ls_addr.ss_family == AF_INET)
        ((struct sockaddr_in *)&st->ls_addr)->sin_port = htons(53);
    else
        ((struct sockaddr_in6 *)&st->ls_addr)->sin6_port = htons(53);
    LDAP_TRACE(LDAP_TRC_API, "ldapdns: connecting to %s using %s\n", server,
               transport == TRANSPORT_UDP ? "UDP" : "TCP");
    int sd = socket(st->ls_addr.ss_family,
                    (transport == TRANSPORT_UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (sd < 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't open socket: rc = %d\n", errno);
        return LDAP_LOCAL_ERROR;
    }
    st->ls_sd = sd;
    st->ls_transport = transport;
    if (transport == TRANSPORT_UDP) {
        struct sockaddr_storage any;
        memset(&any, 0, sizeof any);
        any.ss_family = st->ls_addr.ss_family;
        if (bind(sd, (struct sockaddr *)&any, st->ls_addrlen) != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't bind socket: rc = %d\n", errno);
            close_socket(st);
            return LDAP_CONNECT_ERROR;
        }
        return LDAP_SUCCESS;
    }
    int flags = fcntl(sd, F_GETFL);
    if (st->ls_timeout > 0)
        fcntl(sd, F_SETFL, flags | O_NONBLOCK);
    if (connect(sd, (struct sockaddr *)&st->ls_addr, st->ls_addrlen) != 0) {
        if (errno != EINPROGRESS || st->ls_timeout <= 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't connect to server: rc = %d\n", errno);
            close_socket(st);
            return LDAP_CONNECT_ERROR;
        }
        if (wait_for(sd, 1, st->ls_timeout) <= 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: connection has time out\n");
            close_socket(st);
            return LDAP_CONNECT_ERROR;
        }
        struct sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        if (getpeername(sd, (struct sockaddr *)&peer, &plen) != 0) {
            int err = 0;
            socklen_t elen = sizeof err;
            getsockopt(sd, SOL_SOCKET, SO_ERROR, &err, &elen);
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't get peer name: rc = %d\n", err);
            close_socket(st);
            return LDAP_CONNECT_ERROR;
        }
    }
    fcntl(sd, F_SETFL, flags);
    return LDAP_SUCCESS;
}

static int send_all(int sd, const unsigned char *p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // could end the process.
        ssize_t w = send(sd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// Builds a query for one name and sends it over the open socket. The id goes into ls_last_id,
// which check_answer compares with the answer.
static int send_query(struct LocateState *st, const char *name, int type) {
    if (type != DNS_TYPE_ANY && type != DNS_TYPE_TXT)
        return LDAP_DNS_INVALID_DATA;
    size_t nlen = strlen(name);
    // A final dot marks an absolute name and has no label of its own.
    if (nlen > 0 && name[nlen - 1] == '.')
        nlen--;
    // On the wire a name takes two octets more than its text: "ab.cd" has 5 characters and becomes
    // 1+2+1+2+1 = 7 octets. So 253 characters reach the DNS limit of 255. With 12 octets of header
    // and 4 of type and class, the message needs nlen + 18.
    if (nlen > 253)
        return LDAP_DNS_INVALID_DATA;
    // Two octets of TCP length, the header, the labels and the question's type and class.
    unsigned char *msg = (unsigned char *)malloc(2 + nlen + 18);
    if (msg == nullptr)
        return LDAP_NO_MEMORY;
    // The message starts after the room for the TCP length, so one buffer serves both transports:
    // UDP sends from q, TCP from msg.
    unsigned char *q = msg + 2;
    uint16_t id = st->ls_msgid++;
    st->ls_last_id = id;
    // Asks for recursion (0x01 in the third octet) and announces one question.
    const unsigned char header[DNS_HEADER] = {
        (unsigned char)(id >> 8), (unsigned char)id, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    memcpy(q, header, DNS_HEADER);
    size_t pos = DNS_HEADER;
    for (size_t i = 0; i < nlen;) {
        size_t l = 0;
        while (i + l < nlen && name[i + l] != '.')
            l++;
        // An empty label would end the name early, and a length above 63 would be read as a
        // compression pointer.
        if (l == 0 || l > 63) {
            free(msg);
            return LDAP_DNS_INVALID_DATA;
        }
        q[pos++] = (unsigned char)l;
        memcpy(q + pos, name + i, l);
        pos += l;
        i += l + 1;
    }
    q[pos++] = 0;
    // Type and class are 16 bits, high octet first; the types let in above fit the low octet.
    // Class 1 is the Internet.
    q[pos++] = 0;
    q[pos++] = (unsigned char)type;
    q[pos++] = 0;
    q[pos++] = 1;
    int rc = LDAP_SUCCESS;
    if (st->ls_transport == TRANSPORT_TCP) {
        // The length counts the message without its own two octets.
        msg[0] = (unsigned char)(pos >> 8);
        msg[1] = (unsigned char)pos;
        if (send_all(st->ls_sd, msg, pos + 2) != 0)
            rc = LDAP_CONNECT_ERROR;
    } else if (sendto(st->ls_sd, q, pos, 0, (struct sockaddr *)&st->ls_addr, st->ls_addrlen) !=
               (ssize_t)pos) {
        rc = LDAP_CONNECT_ERROR;
    }
    if (rc != LDAP_SUCCESS)
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: error sending query: rc = %d\n", errno);
    free(msg);
    return rc;
}

// Compares address and port. The IPv6 branch needs no test of its own, because connect_server
// accepts just these two families.
static int same_address(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
    if (a->ss_family != b->ss_family)
        return 0;
    if (a->ss_family == AF_INET) {
        const struct sockaddr_in *x = (const struct sockaddr_in *)a,
                                 *y = (const struct sockaddr_in *)b;
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    const struct sockaddr_in6 *x = (const struct sockaddr_in6 *)a,
                              *y = (const struct sockaddr_in6 *)b;
    return x->sin6_port == y->sin6_port &&
           memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

// Grows the buffer and does not shrink it, so later answers can reuse it. If realloc fails, the
// old buffer is still valid and still owned by the state.
static int ensure_buffer(struct LocateState *st, size_t n) {
    if (st->ls_bufcap >= n)
        return LDAP_SUCCESS;
    unsigned char *b = (unsigned char *)realloc(st->ls_buf, n);
    if (b == nullptr)
        return LDAP_NO_MEMORY;
    st->ls_buf = b;
    st->ls_bufcap = n;
    return LDAP_SUCCESS;
}

// Reads exactly n octets from the TCP socket, each wait bounded by the time-out.
static int read_tcp(struct LocateState *st, unsigned char *p, size_t n) {
    while (n > 0) {
        if (st->ls_timeout > 0) {
            int w = wait_for(st->ls_sd, 0, st->ls_timeout);
            // A failed wait (-1) is let through, so that recv reports the actual error.
            if (w == 0) {
                LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: connection has timed out\n");
                return LDAP_CONNECT_ERROR;
            }
        }
        ssize_t r = recv(st->ls_sd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means that the server closed the connection before the message was complete.
        if (r <= 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: error receiving response: rc = %d\n",
                       r < 0 ? errno : 0);
            return LDAP_CONNECT_ERROR;
        }
        p += r;
        n -= (size_t)r;
    }
    return LDAP_SUCCESS;
}

static int receive_message(struct LocateState *st) {
    if (st->ls_transport == TRANSPORT_TCP) {
        unsigned char len[2];
        int rc = read_tcp(st, len, 2);
        if (rc != LDAP_SUCCESS)
            return rc;
        // The length is sent high octet first: 0x01 0x2C is 300.
        size_t n = (size_t)len[0] << 8 | len[1];
        // At least one octet keeps ls_buf non-null for an empty message, which check_answer then
        // refuses as too short.
        if ((rc = ensure_buffer(st, n > 0 ? n : 1)) != LDAP_SUCCESS)
            return rc;
        st->ls_buflen = n;
        return read_tcp(st, st->ls_buf, n);
    }
    int rc = ensure_buffer(st, DNS_UDP_SIZE);
    if (rc != LDAP_SUCCESS)
        return rc;
    for (;;) {
        if (st->ls_timeout > 0 && wait_for(st->ls_sd, 0, st->ls_timeout) == 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: connection has timed out\n");
            return LDAP_CONNECT_ERROR;
        }
        struct sockaddr_storage from;
        // recvfrom overwrites the length, so it has to be set again in each round.
        socklen_t flen = sizeof from;
        ssize_t r =
            recvfrom(st->ls_sd, st->ls_buf, DNS_UDP_SIZE, 0, (struct sockaddr *)&from, &flen);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: error receiving response: rc = %d\n", errno);
            return LDAP_CONNECT_ERROR;
        }
        // Datagrams from anyone but the name server asked are not answers.
        if (!same_address(&from, &st->ls_addr))
            continue;
        st->ls_buflen = (size_t)r;
        return LDAP_SUCCESS;
    }
}

// ---- DNS message parsing ----

static int get16(const struct LocateState *st, size_t *pos, unsigned *v) {
    // The first test keeps the subtraction from wrapping below zero. On failure the position is
    // left alone.
    if (st->ls_buflen < 2 || *pos > st->ls_buflen - 2)
        return LDAP_DNS_INVALID_DATA;
    *v = (unsigned)st->ls_buf[*pos] << 8 | st->ls_buf[*pos + 1];
    *pos += 2;
    return LDAP_SUCCESS;
}

// Decodes the name at *pos into out (DNS_MAX_NAME + 1 octets) and moves *pos past it.
// Compression pointers must point backwards, before everything read so far, so they cannot
// loop; names that hold blanks or control characters are refused.
static int decode_name(const struct LocateState *st, size_t *pos, char *out) {
    const unsigned char *m = st->ls_buf;
    // limit is the offset that a pointer must stay below; it begins at the name itself and drops
    // with each jump.
    size_t len = st->ls_buflen, p = *pos, limit = *pos, o = 0;
    int jumped = 0;
    for (;;) {
        if (p >= len)
            return LDAP_DNS_INVALID_DATA;
        unsigned l = m[p];
        if (l == 0) {
            p++;
            break;
        }
        if (l > 63) {
            if (p + 1 >= len)
                return LDAP_DNS_INVALID_DATA;
            // The low 6 bits and the next octet form a 14-bit offset from the start of the
            // message: C0 0C points at 12, just after the header.
            size_t target = (size_t)(l & 0x3f) << 8 | m[p + 1];
            if (target >= limit)
                return LDAP_DNS_INVALID_DATA;
            // Reading goes on after the first pointer in the record, however many jumps follow, so
            // the position is set once.
            if (!jumped)
                *pos = p + 2;
            jumped = 1;
            p = limit = target;
            continue;
        }
        // The label must lie inside the message, and the name with its dot must fit 255
        // characters. The terminator then still has its place in out.
        if (p + 1 + l > len || o + l + 1 > DNS_MAX_NAME)
            return LDAP_DNS_INVALID_DATA;
        if (o > 0)
            out[o++] = '.';
        for (unsigned i = 0; i < l; i++) {
            unsigned char c = m[p + 1 + i];
            if (c <= ' ' || c == 0x7f)
                return LDAP_DNS_INVALID_DATA;
            out[o++] = (char)c;
        }
        p += 1 + l;
    }
    // A name without a pointer ends after its zero octet. The root name comes out as an empty
    // string.
    if (!jumped)
        *pos = p;
    out[o] = '\0';
    return LDAP_SUCCESS;
}

// Checks the header of the answer in the buffer and skips its questions. Gives 0,
// DNS_WRONG_PACKET, -1 (error response code), 134 (truncated, connection type 0) or 135.
static int check_answer(struct LocateState *st) {
    if (st->ls_buflen < DNS_HEADER)
        return LDAP_DNS_INVALID_DATA;
    size_t pos = 0;
    unsigned id, flags, qd, an;
    // The length test above covers these four words, so their results need no check.
    get16(st, &pos, &id);
    get16(st, &pos, &flags);
    get16(st, &pos, &qd);
    get16(st, &pos, &an);
    // Jumps over the two counts of the header that are not used.
    pos = DNS_HEADER;
    // Comes before the response code, so that a late answer to an earlier query cannot decide the
    // present one.
    if (id != st->ls_last_id) {
        LDAP_TRACE(LDAP_TRC_API, "ldapdns: Oops, wrong packet\n");
        return DNS_WRONG_PACKET;
    }
    st->ls_rcode = (int)(flags & 0x0f);
    if (st->ls_rcode != 0) {
        LDAP_TRACE(LDAP_TRC_API, "ldapdns: DNS response code = %d\n", st->ls_rcode);
        return -1;
    }
    if (flags & DNS_FLAG_TC) {
        LDAP_TRACE(LDAP_TRC_API, "ldapdns: message has been truncated\n");
        // With connection type 0 the answer is given up, and over UDP run_pass then repeats the
        // query by TCP. Otherwise the records that did arrive are used, and the count makes the
        // final result say so.
        if (st->ls_conn_type == 0)
            return LDAP_DNS_TRUNCATED;
        st->ls_truncated++;
    }
    char name[DNS_MAX_NAME + 1];
    for (unsigned i = 0; i < qd; i++) {
        int rc = decode_name(st, &pos, name);
        if (rc != LDAP_SUCCESS)
            return rc;
        // The type and class of a question take 4 octets. The message has at least 12, so the
        // subtraction cannot wrap.
        if (pos > st->ls_buflen - 4)
            return LDAP_DNS_INVALID_DATA;
        pos += 4;
    }
    st->ls_after_question = pos;
    st->ls_ancount = an;
    return LDAP_SUCCESS;
}

// One answer record as offsets into ls_buf, so it is valid until the next message arrives.
struct DnsRecord {
    unsigned rr_type;
    size_t rr_data; // offset of the record data
    size_t rr_len;
};

// Steps to the next answer record from st->ls_pos.
static int next_record(struct LocateState *st, struct DnsRecord *rr) {
    // The owner name, class and time to live are read to get past them and then dropped.
    char name[DNS_MAX_NAME + 1];
    unsigned cls, ttl_hi, ttl_lo, rdlen;
    int rc = decode_name(st, &st->ls_pos, name);
    if (rc == LDAP_SUCCESS)
        rc = get16(st, &st->ls_pos, &rr->rr_type);
    if (rc == LDAP_SUCCESS)
        rc = get16(st, &st->ls_pos, &cls);
    if (rc == LDAP_SUCCESS)
        rc = get16(st, &st->ls_pos, &ttl_hi);
    if (rc == LDAP_SUCCESS)
        rc = get16(st, &st->ls_pos, &ttl_lo);
    if (rc == LDAP_SUCCESS)
        rc = get16(st, &st->ls_pos, &rdlen);
    if (rc != LDAP_SUCCESS)
        return rc;
    // The reads above leave ls_pos at or below ls_buflen, so the difference cannot wrap.
    if (rdlen > st->ls_buflen - st->ls_pos)
        return LDAP_DNS_INVALID_DATA;
    rr->rr_data = st->ls_pos;
    rr->rr_len = rdlen;
    // The cursor moves past the data at once; callers parse the data with a position of their own
    // and cannot upset the walk.
    st->ls_pos += rdlen;
    return LDAP_SUCCESS;
}

// The character-strings of a TXT record, each zero-terminated, into strs[max].
static int txt_strings(const struct LocateState *st, const struct DnsRecord *rr, char strs[][256],
                       int max, int *count) {
    size_t p = rr->rr_data, end = rr->rr_data + rr->rr_len;
    *count = 0;
    while (p < end) {
        size_t l = st->ls_buf[p++];
        if (l > end - p)
            return LDAP_DNS_INVALID_DATA;
        // Strings beyond max are checked for length but not stored. The longest has 255 octets,
        // which with its terminator fills a slot.
        if (*count < max) {
            memcpy(strs[*count], st->ls_buf + p, l);
            strs[*count][l] = '\0';
            if (strlen(strs[*count]) != l)
                return LDAP_DNS_INVALID_DATA; // an embedded zero octet
            (*count)++;
        }
        p += l;
    }
    return LDAP_SUCCESS;
}

// Accepts 0 to 65535 in at most five digits: "65536" fails by value and "000080" by length. The
// target is left alone on failure.
static int parse_u16(const char *s, uint16_t *v) {
    const char *e = s + strlen(s);
    if (!digits_only(s, e) || e - s > 5)
        return 0;
    unsigned long n = strtoul(s, nullptr, 10);
    if (n > 65535)
        return 0;
    *v = (uint16_t)n;
    return 1;
}

// The service and domain come from the current search, so an entry carries the three words that
// ldap_server_conf_save needs. Numbers start at zero, which later steps read as not yet known.
static LDAPServerEntry *new_entry(const struct LocateState *st, const char *host, size_t hlen) {
    LDAPServerEntry *e = (LDAPServerEntry *)calloc(1, sizeof *e);
    if (e == nullptr)
        return nullptr;
    e->se_host = strndup(host, hlen);
    e->se_service = strdup(st->ls_service != nullptr ? st->ls_service : "");
    e->se_domain = strdup(st->ls_domain != nullptr ? st->ls_domain : "");
    if (e->se_host == nullptr || e->se_service == nullptr || e->se_domain == nullptr) {
        free_entry(e);
        return nullptr;
    }
    return e;
}

// One server from a record of the chosen type; *e null when the record names none.
static int server_from_record(struct LocateState *st, const struct DnsRecord *rr,
                              LDAPServerEntry **e) {
    char name[DNS_MAX_NAME + 1];
    uint16_t prio = 0, weight = 0, port = 0;
    const char *kind;
    *e = nullptr;
    int rc;
    if (rr->rr_type == DNS_TYPE_SRV) {
        size_t p = rr->rr_data;
        unsigned v[3];
        // Priority, weight and port take 6 octets, and the shortest target name takes one more.
        if (rr->rr_len < 7)
            return LDAP_DNS_INVALID_DATA;
        for (int i = 0; i < 3; i++)
            get16(st, &p, &v[i]);
        if ((rc = decode_name(st, &p, name)) != LDAP_SUCCESS)
            return rc;
        // A name is bounded by the message while it is decoded; here it must also end inside its
        // own record.
        if (p > rr->rr_data + rr->rr_len)
            return LDAP_DNS_INVALID_DATA;
        prio = (uint16_t)v[0];
        weight = (uint16_t)v[1];
        port = (uint16_t)v[2];
        kind = "SRV";
        if (name[0] == '\0')
            return LDAP_SUCCESS; // "." : no service here
        *e = new_entry(st, name, strlen(name));
    } else if (rr->rr_type == DNS_TYPE_TXT) {
        char strs[4][256];
        int n;
        if ((rc = txt_strings(st, rr, strs, 4, &n)) != LDAP_SUCCESS)
            return rc;
        char words[4][256] = {{0}};
        // The four fields may come as one string or as four. "10 20 389 ldap1" in a single string
        // gives priority 10, weight 20, port 389 and host "ldap1".
        if (n == 1) {
            const char *p = strs[0], *s, *w;
            for (n = 0; n < 4 && next_word(&p, &s, &w); n++) {
                memcpy(words[n], s, (size_t)(w - s));
                words[n][w - s] = '\0';
            }
            // Text after the fourth word means that this is some other TXT record, so it is passed
            // over without an error.
            if (*skip_blanks(p) != '\0')
                return LDAP_SUCCESS;
        } else {
            memcpy(words, strs, (size_t)n * sizeof words[0]);
        }
        if (n < 4 || !parse_u16(words[0], &prio) || !parse_u16(words[1], &weight) ||
            !parse_u16(words[2], &port) || words[3][0] == '\0' || strcmp(words[3], ".") == 0)
            return LDAP_SUCCESS; // not a server record
        // Needed for the form with four strings, where the host has not been split at blanks.
        for (const char *c = words[3]; *c; c++)
            if ((unsigned char)*c <= ' ' || *c == 0x7f)
                return LDAP_SUCCESS;
        size_t hl = strlen(words[3]);
        kind = "TXT";
        // A final dot marks a full name and is dropped; otherwise the domain is added. In the
        // domain example.com, "ldap1." stays "ldap1" and "ldap1" becomes "ldap1.example.com".
        if (words[3][hl - 1] == '.') {
            *e = new_entry(st, words[3], hl - 1);
        } else {
            const char *d = st->ls_domain != nullptr ? st->ls_domain : "";
            char full[256 + DNS_MAX_NAME + 2];
            snprintf(full, sizeof full, "%s.%s", words[3], d);
            *e = new_entry(st, full, strlen(full));
        }
    } else {
        // An alias carries no numbers, so priority, weight and port stay 0, and retrieve settles
        // the port later.
        size_t p = rr->rr_data;
        if ((rc = decode_name(st, &p, name)) != LDAP_SUCCESS)
            return rc;
        if (p > rr->rr_data + rr->rr_len)
            return LDAP_DNS_INVALID_DATA;
        if (name[0] == '\0')
            return LDAP_SUCCESS;
        kind = "CNAME";
        *e = new_entry(st, name, strlen(name));
    }
    if (*e == nullptr)
        return LDAP_NO_MEMORY;
    (*e)->se_priority = prio;
    (*e)->se_weight = weight;
    (*e)->se_port = port;
    LDAP_TRACE(LDAP_TRC_API, "ldapdns: %s record found: %d %d %d %s\n", kind, prio, weight, port,
               (*e)->se_host);
    return LDAP_SUCCESS;
}

// Collects the servers of the answer in the buffer into ls_found: SRV records, else TXT, else
// CNAME. Gives 0, 90, 133 or 135.
static int collect_servers(struct LocateState *st) {
    // In order of preference. The answer is walked twice, once to see which types it holds and
    // once to take the records of the best one; the types are not mixed.
    static const unsigned types[] = {DNS_TYPE_SRV, DNS_TYPE_TXT, DNS_TYPE_CNAME};
    struct DnsRecord rr;
    unsigned have[3] = {0, 0, 0};
    st->ls_pos = st->ls_after_question;
    for (unsigned i = 0; i < st->ls_ancount; i++) {
        int rc = next_record(st, &rr);
        if (rc != LDAP_SUCCESS)
            return rc;
        for (int t = 0; t < 3; t++)
            have[t] += rr.rr_type == types[t];
    }
    int t = have[0] ? 0 : have[1] ? 1 : have[2] ? 2 : -1;
    if (t < 0) {
        LDAP_TRACE(LDAP_TRC_API, "ldapdns: no LDAP servers found\n");
        return LDAP_DNS_NO_SERVERS;
    }
    st->ls_pos = st->ls_after_question;
    for (unsigned i = 0; i < st->ls_ancount; i++) {
        // The same walk succeeded in the first loop, so it cannot fail here.
        next_record(st, &rr);
        if (rr.rr_type != types[t])
            continue;
        LDAPServerEntry *e;
        int rc = server_from_record(st, &rr, &e);
        // Servers inserted before the failure stay in ls_found for the caller to release.
        if (rc != LDAP_SUCCESS)
            return rc;
        // A null entry is a record that names no server. If none does, the call still succeeds and
        // ls_found gains nothing.
        if (e != nullptr)
            insert_by_priority(&st->ls_found, e);
    }
    return LDAP_SUCCESS;
}

static int ascii_prefix(const char *s, const char *prefix) {
    return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// "ldap[s]://host[:port][/suffix]" from a host's TXT record; 0 or 96.
static int apply_service_url(LDAPServerEntry *e, const char *url) {
    const char *p;
    int secure;
    if (ascii_prefix(url, "ldap://")) {
        p = url + 7;
        secure = 0;
    } else if (ascii_prefix(url, "ldaps://")) {
        p = url + 8;
        secure = 1;
    } else {
        goto bad;
    }
    {
        // The enclosing block keeps these initialised variables out of the scope of the label bad,
        // since C++ does not allow a jump past their initialisation.
        const char *hs = p;
        while (*p != '\0' && *p != '/' && *p != ':') {
            if ((unsigned char)*p <= ' ' || *p == 0x7f)
                goto bad;
            p++;
        }
        const char *he = p;
        if (he == hs)
            goto bad;
        uint16_t port = secure ? 636 : 389;
        if (*p == ':') {
            const char *ps = ++p;
            while (isdigit((unsigned char)*p))
                p++;
            char num[8];
            // A colon must be followed by one to five digits, which also fit num with its
            // terminator.
            if (p == ps || p - ps > 5)
                goto bad;
            memcpy(num, ps, (size_t)(p - ps));
            num[p - ps] = '\0';
            if (!parse_u16(num, &port))
                goto bad;
        }
        const char *ss = nullptr, *sse = nullptr;
        if (*p == '/') {
            ss = ++p;
            // The suffix ends at a question mark, and what follows that is ignored.
            while (*p != '\0' && *p != '?')
                p++;
            sse = p;
            if (sse == ss)
                goto bad;
        }
        // Catches text stuck to the port, as in ":389x".
        if (*p != '\0' && *p != '?')
            goto bad;
        // Both copies are made before either is installed, so running out of memory leaves the
        // entry as it was.
        char *host = strndup(hs, (size_t)(he - hs));
        char *suffix = ss != nullptr ? strndup(ss, (size_t)(sse - ss)) : nullptr;
        if (host == nullptr || (ss != nullptr && suffix == nullptr)) {
            free(host);
            free(suffix);
            return LDAP_NO_MEMORY;
        }
        free(e->se_host);
        e->se_host = host;
        if (suffix != nullptr) {
            free(e->se_suffix);
            e->se_suffix = suffix;
        }
        // A port from the SRV or TXT server record takes precedence over the one in the URL.
        if (e->se_port == 0)
            e->se_port = port;
        // 1 is plain and 2 is secure; 0 remains for servers whose host gave no URL.
        // auto_server_locate filters on these values.
        e->se_security = secure ? 2 : 1;
        return LDAP_SUCCESS;
    }
bad:
    LDAP_TRACE(LDAP_TRC_API, "ldapdns: Invalid URL line: %s\n", url);
    return LDAP_URL_ERR_NOTLDAP;
}

// Applies the TXT strings "key: value" of the answer in the buffer to one server.
static int apply_host_info(struct LocateState *st, LDAPServerEntry *e) {
    // Walks the strings of the TXT records and ignores keys it does not know. A repeated key
    // overrides the earlier value, apart from the port, which stays once it is non-zero.
    struct DnsRecord rr;
    st->ls_pos = st->ls_after_question;
    for (unsigned i = 0; i < st->ls_ancount; i++) {
        int rc = next_record(st, &rr);
        if (rc != LDAP_SUCCESS)
            return rc;
        if (rr.rr_type != DNS_TYPE_TXT)
            continue;
        size_t p = rr.rr_data, end = rr.rr_data + rr.rr_len;
        while (p < end) {
            size_t l = st->ls_buf[p++];
            if (l > end - p)
                return LDAP_DNS_INVALID_DATA;
            char s[256];
            memcpy(s, st->ls_buf + p, l);
            s[l] = '\0';
            p += l;
            char *colon = strchr(s, ':');
            // A string with no key, or with a zero octet in it, is passed over and the walk goes
            // on.
            if (colon == nullptr || strlen(s) != l)
                continue;
            *colon = '\0';
            const char *value = skip_blanks(colon + 1);
            if (strcasecmp(s, "service") == 0) {
                // An invalid URL ends the walk with an error, whereas an unknown server type below
                // is just ignored.
                if ((rc = apply_service_url(e, value)) != LDAP_SUCCESS)
                    return rc;
            } else if (strcasecmp(s, "ldaptype") == 0) {
                if (strcasecmp(value, "master") == 0)
                    e->se_replica = 1;
                else if (strcasecmp(value, "replica") == 0)
                    e->se_replica = 2;
            } else if (strcasecmp(s, "ldapvendor") == 0 || strcasecmp(s, "ldapinfo") == 0) {
                char **field = strcasecmp(s, "ldapvendor") == 0 ? &e->se_vendor : &e->se_info;
                // The copy comes before the free, so a failure leaves the old value in place.
                char *v = strdup(value);
                if (v == nullptr)
                    return LDAP_NO_MEMORY;
                free(*field);
                *field = v;
            }
        }
    }
    return LDAP_SUCCESS;
}

// Parses one received message without a network. For TXT it updates the first entry of the list,
// which must exist; for other types it adds servers to the list by priority. Besides the usual
// codes it can return -1 for an error response and DNS_WRONG_PACKET for a different id.
int ldap_dns_parse_message(const unsigned char *msg, size_t len, unsigned id, int qtype,
                           const char *domain, LDAPServerEntry **entries) {
    struct LocateState st;
    memset(&st, 0, sizeof st);
    st.ls_sd = -1;
    // Any type but 0 makes check_answer keep the records of a truncated message.
    st.ls_conn_type = 1;
    // The buffer is borrowed. The cast is tolerable because the parsing functions just read it and
    // nothing here frees or grows it.
    st.ls_buf = (unsigned char *)msg;
    st.ls_buflen = len;
    st.ls_last_id = (uint16_t)id;
    st.ls_domain = domain;
    st.ls_service = "ldap";
    int rc = check_answer(&st);
    if (rc == LDAP_SUCCESS) {
        if (qtype == DNS_TYPE_TXT) {
            rc = *entries != nullptr ? apply_host_info(&st, *entries) : LDAP_PARAM_ERROR;
        } else {
            // The caller's list is extended in place and handed back even after an error, so
            // servers inserted before the failure are not lost.
            st.ls_found = *entries;
            rc = collect_servers(&st);
            *entries = st.ls_found;
        }
    }
    // Truncation replaces success but not an error; the list is filled in either case.
    if (rc == LDAP_SUCCESS && st.ls_truncated > 0)
        rc = LDAP_DNS_TRUNCATED;
    return rc;
}

// Sends one query and reads its answer, skipping answers to other queries.
static int query(struct LocateState *st, const char *name, int type) {
    int rc = send_query(st, name, type);
    while (rc == LDAP_SUCCESS) {
        if ((rc = receive_message(st)) != LDAP_SUCCESS)
            break;
        // An answer with another id sends the loop back to reading without sending the query
        // again; a receive error such as a time-out ends it.
        rc = check_answer(st);
        if (rc != DNS_WRONG_PACKET)
            break;
        rc = LDAP_SUCCESS;
    }
    return rc;
}

// Asks DNS for the servers of the current query name into ls_found. Gives 0, -1 or a code.
static int retrieve(struct LocateState *st, const char *server) {
    int rc;
    // A socket left open by the previous domain is used again; run_pass has chosen the transport.
    if (st->ls_sd < 0 && (rc = connect_server(st, server, st->ls_transport)) != LDAP_SUCCESS)
        return rc;
    if ((rc = query(st, st->ls_query_name, DNS_TYPE_ANY)) != LDAP_SUCCESS)
        return rc;
    if ((rc = collect_servers(st)) != LDAP_SUCCESS)
        return rc;
    LDAPServerEntry *next;
    for (LDAPServerEntry *e = st->ls_found; e != nullptr; e = next) {
        // Read ahead because the entry may be freed below. The queries in this loop overwrite
        // ls_buf, which does no harm, since the entries hold copies of their names.
        next = e->se_next;
        LDAP_TRACE(LDAP_TRC_API, "ldapdns: requesting host information for %s\n", e->se_host);
        rc = query(st, e->se_host, DNS_TYPE_TXT);
        if (rc == LDAP_SUCCESS)
            rc = apply_host_info(st, e);
        else if (rc == -1)
            rc = LDAP_SUCCESS; // no host information is no failure
        if (rc != LDAP_SUCCESS)
            return rc;
        // Has to wait until the host's URL had its chance to supply a port.
        if (e->se_port == 0)
            e->se_port = 389;
        // The suffix of a DNS server comes from its host information, so the filter cannot be
        // applied earlier. If it removes every server, the call still succeeds with an empty
        // ls_found.
        if (!ldap_dns_dn_matches(st->ls_dn_filter, e->se_suffix)) {
            LDAP_TRACE(LDAP_TRC_API, "ldapdns: non-matching suffix, removing %s from list\n",
                       e->se_host);
            unlink_entry(&st->ls_found, e);
            free_entry(e);
        }
    }
    return LDAP_SUCCESS;
}

// The file's servers for the current service and domain into ls_found; 0, 90 or 133.
static int search_file(struct LocateState *st) {
    // Picks the file entries whose service and domain match without regard to case and whose
    // suffix passes the filter, then sorts them by priority.
    for (LDAPServerEntry *f = st->ls_file; f != nullptr; f = f->se_next) {
        if (strcasecmp(f->se_service, st->ls_service) != 0 ||
            strcasecmp(f->se_domain, st->ls_domain) != 0 ||
            !ldap_dns_dn_matches(st->ls_dn_filter, f->se_suffix))
            continue;
        // A copy is needed because the file list is searched again for other names and passes.
        LDAPServerEntry *e = copy_entry(f);
        if (e == nullptr)
            return LDAP_NO_MEMORY;
        insert_by_priority(&st->ls_found, e);
        LDAP_TRACE(LDAP_TRC_API, "ldapdns: CONF record found: %d %d %d %s\n", e->se_priority,
                   e->se_weight, e->se_port, e->se_host);
    }
    if (st->ls_found == nullptr) {
        LDAP_TRACE(LDAP_TRC_API, "ldapdns: no LDAP servers found in configuration file\n");
        return LDAP_DNS_NO_SERVERS;
    }
    return LDAP_SUCCESS;
}

// Balancing happens per domain, before joining, so servers of different domains are not mixed even
// at equal priority.
static void take_found(struct LocateState *st, unsigned *seed) {
    ldap_dns_load_balance(&st->ls_found, seed);
    append_list(&st->ls_result, st->ls_found);
    st->ls_found = nullptr;
}

// One pass over the domains with one name server; 0 when it found servers.
static int run_pass(struct LocateState *st, const char *server, unsigned *seed) {
    int rc = LDAP_DNS_NO_SERVERS, produced = 0, asked_dns = 0, dns_ok = 0;
    // Whatever an earlier, unsuccessful pass gathered is dropped, so the final list comes from a
    // single pass and holds no repeats from another one.
    free_list(st->ls_result);
    st->ls_result = nullptr;
    st->ls_truncated = 0;
    st->ls_transport = st->ls_conn_type == 2 ? TRANSPORT_TCP : TRANSPORT_UDP;
    for (char **d = st->ls_domains; *d != nullptr; d++) {
        st->ls_domain = *d;
        free(st->ls_query_name);
        // Three more for the two dots and the terminator: "ldap", "tcp" and "example.com" make
        // "ldap.tcp.example.com".
        size_t n = strlen(st->ls_service) + strlen(st->ls_protocol) + strlen(*d) + 3;
        if ((st->ls_query_name = (char *)malloc(n)) == nullptr)
            return LDAP_NO_MEMORY;
        snprintf(st->ls_query_name, n, "%s.%s.%s", st->ls_service, st->ls_protocol, *d);
        LDAP_TRACE(LDAP_TRC_API, "ldapdns: Querying for %s\n", st->ls_query_name);
        int drc = LDAP_DNS_NO_SERVERS;
        if (st->ls_source != 2)
            drc = search_file(st);
        if (drc == LDAP_NO_MEMORY)
            return drc;
        // File entries for a domain take precedence, and DNS is then not asked for it.
        if (st->ls_source != 1 && st->ls_found == nullptr) {
            asked_dns = 1;
            drc = retrieve(st, server);
            // Falls back to TCP once, after a failed exchange or a truncated answer. The transport
            // is not set back, so the remaining domains of this pass use TCP as well.
            if (st->ls_conn_type == 0 && st->ls_transport == TRANSPORT_UDP &&
                (drc == LDAP_CONNECT_ERROR || drc == LDAP_DNS_TRUNCATED)) {
                close_socket(st);
                // Servers found over UDP must go first, or the repeated query would add them a
                // second time.
                free_list(st->ls_found);
                st->ls_found = nullptr;
                st->ls_truncated = 0;
                st->ls_transport = TRANSPORT_TCP;
                drc = retrieve(st, server);
            }
            if (drc == LDAP_SUCCESS)
                dns_ok = 1;
            if (drc != LDAP_SUCCESS) {
                free_list(st->ls_found);
                st->ls_found = nullptr;
            }
            // Another domain would not help here. The socket stays open on this path and is closed
            // at the end of ldap_server_locate.
            if (drc == LDAP_LOCAL_ERROR || drc == LDAP_NO_MEMORY)
                return drc;
        }
        if (st->ls_found != nullptr)
            produced = 1;
        take_found(st, seed);
        // Keeps the latest failure, which becomes the result if the pass does not succeed.
        if (drc != LDAP_SUCCESS)
            rc = drc;
        if (drc == LDAP_CONNECT_ERROR)
            break; // this name server is of no use
    }
    close_socket(st);
    // Servers from the file are not enough once DNS was asked: at least one DNS query must have
    // succeeded too. Otherwise the failure is returned and the next name server gets its turn.
    if (produced && (!asked_dns || dns_ok))
        return LDAP_SUCCESS;
    return rc;
}

// The passes over the name servers for one service name; 0 when one of them succeeded.
static int run_passes(struct LocateState *st, const char *service, unsigned *seed) {
    st->ls_service = service;
    int rc = LDAP_DNS_NO_SERVERS;
    for (char **s = st->ls_servers; *s != nullptr; s++) {
        rc = run_pass(st, *s, seed);
        // Success needs no further pass, and a local or memory error would not be cured by another
        // name server.
        if (rc == LDAP_SUCCESS || rc == LDAP_LOCAL_ERROR || rc == LDAP_NO_MEMORY)
            break;
    }
    return rc;
}

// Runs a whole search and hands over a list for the caller to release with ldap_server_free_list.
// The list is also set when the result is LDAP_DNS_TRUNCATED; with other errors it is null.
int ldap_server_locate(const LDAPLocateRequest *request, LDAPServerEntry **list) {
    LDAP_TRACE(LDAP_TRC_API, "ldapdns: ldap_server_locate(%p, %p)\n", (const void *)request,
               (void *)list);
    if (list == nullptr)
        return LDAP_PARAM_ERROR;
    *list = nullptr;
    if (request == nullptr)
        request = &default_request;
    struct LocateState st;
    memset(&st, 0, sizeof st);
    st.ls_sd = -1;
    st.ls_conn_type = request->lr_connection_type;
    st.ls_timeout = request->lr_timeout;
    st.ls_source = request->lr_search_source;
    // Borrowed from the request; the ownership flags are still 0, so the cleanup leaves these
    // arrays alone.
    st.ls_domains = request->lr_dns_domains;
    st.ls_servers = request->lr_name_servers;
    st.ls_dn_filter = request->lr_dn_filter;
    char *user_domain = nullptr;
    char *names[2] = {nullptr, nullptr};
    const char *pairs[2][2];
    int npairs = 2, rc = LDAP_SUCCESS;
    unsigned seed = (unsigned)time(nullptr);

    if (st.ls_source != 2) {
        rc = read_server_conf(request->lr_file_name, &st.ls_file);
        if (rc == LDAP_NO_MEMORY)
            goto done;
        // A missing, invalid or expired file is no failure as such. It matters just when the file
        // is the sole source, which the next test handles.
        rc = LDAP_SUCCESS;
        if (st.ls_source == 1 && st.ls_file == nullptr) {
            LDAP_TRACE(LDAP_TRC_API, "ldapdns: no LDAP servers found in configuration file\n");
            rc = LDAP_DNS_NO_SERVERS;
            goto done;
        }
    }
    if (st.ls_domains == nullptr || (st.ls_servers == nullptr && st.ls_source != 1)) {
        if ((rc = find_domains_and_servers(&st)) != LDAP_SUCCESS) {
            LDAP_TRACE(LDAP_TRC_API, "ldapdns: could not resolve system domain name(s) or name "
                                     "server list\n");
            goto done;
        }
    }
    // One placeholder makes run_passes go round exactly once. It is not used as an address,
    // because run_pass does not ask DNS with this source. A list given by the caller is let go
    // without being freed.
    if (st.ls_source == 1) {
        if (st.ls_own_servers)
            free_strings(st.ls_servers);
        st.ls_servers = nullptr;
        st.ls_own_servers = 1;
        if ((rc = append_string(&st.ls_servers, "dummyServer", 11)) != LDAP_SUCCESS)
            goto done;
    }
    if (request->lr_network_domain == nullptr &&
        ldap_network_domain_get(&user_domain, nullptr) != LDAP_SUCCESS)
        user_domain = nullptr;

    // Tries plain names first and underscored ones second, varying just the part that the request
    // left open. With both parts given there is a single pair.
    if (request->lr_service_key != nullptr && request->lr_protocol != nullptr) {
        pairs[0][0] = request->lr_service_key;
        pairs[0][1] = request->lr_protocol;
        npairs = 1;
    } else if (request->lr_service_key != nullptr) {
        pairs[0][0] = pairs[1][0] = request->lr_service_key;
        pairs[0][1] = "tcp";
        pairs[1][1] = "_tcp";
    } else if (request->lr_protocol != nullptr) {
        pairs[0][0] = "ldap";
        pairs[1][0] = "_ldap";
        pairs[0][1] = pairs[1][1] = request->lr_protocol;
    } else {
        pairs[0][0] = "ldap";
        pairs[0][1] = "tcp";
        pairs[1][0] = "_ldap";
        pairs[1][1] = "_tcp";
    }
    rc = LDAP_DNS_NO_SERVERS;
    for (int i = 0; i < npairs; i++) {
        const char *service = pairs[i][0];
        const char *qualifier =
            request->lr_network_domain != nullptr ? request->lr_network_domain : user_domain;
        st.ls_protocol = pairs[i][1];
        // Frees the names of the previous pair.
        for (int k = 0; k < 2; k++) {
            free(names[k]);
            names[k] = nullptr;
        }
        // With the qualifier "sales" the service "ldap" is searched as "ldap.sales". If the
        // qualifier came from the user's own setting, plain "ldap" is tried next; one given in the
        // request has no such fallback.
        if (qualifier != nullptr && qualifier[0] != '\0') {
            size_t n = strlen(service) + strlen(qualifier) + 2;
            if ((names[0] = (char *)malloc(n)) == nullptr) {
                rc = LDAP_NO_MEMORY;
                goto done;
            }
            snprintf(names[0], n, "%s.%s", service, qualifier);
            if (user_domain != nullptr && (names[1] = strdup(service)) == nullptr) {
                rc = LDAP_NO_MEMORY;
                goto done;
            }
        } else if ((names[0] = strdup(service)) == nullptr) {
            rc = LDAP_NO_MEMORY;
            goto done;
        }
        for (int k = 0; k < 2 && names[k] != nullptr; k++) {
            rc = run_passes(&st, names[k], &seed);
            if (rc == LDAP_SUCCESS || rc == LDAP_LOCAL_ERROR || rc == LDAP_NO_MEMORY)
                goto done;
        }
    }
done:
    // -1 stands for an error response from DNS. Treated as success here, it becomes "no servers"
    // below unless the last pass left something in ls_result.
    if (rc == -1)
        rc = LDAP_SUCCESS;
    if (rc == LDAP_SUCCESS) {
        if (st.ls_result == nullptr)
            rc = LDAP_DNS_NO_SERVERS;
        else if (st.ls_truncated > 0)
            rc = LDAP_DNS_TRUNCATED;
    }
    if (rc == LDAP_SUCCESS || rc == LDAP_DNS_TRUNCATED) {
        *list = st.ls_result;
        // Handed over, so the cleanup below must not free it.
        st.ls_result = nullptr;
    }
    close_socket(&st);
    free_list(st.ls_result);
    free_list(st.ls_found);
    free_list(st.ls_file);
    free(st.ls_query_name);
    free(st.ls_buf);
    free(names[0]);
    free(names[1]);
    free(user_domain);
    // Frees just the arrays built during this call, not those of the request.
    if (st.ls_own_domains)
        free_strings(st.ls_domains);
    if (st.ls_own_servers)
        free_strings(st.ls_servers);
    return rc;
}

// Gives the located servers as one string, such as "h1:389 h2:636", which the caller must free.
// Null means that the search failed, nothing suited or memory ran out.
char *auto_server_locate(const LDAPLocateRequest *request, int secure) {
    LDAPServerEntry *list = nullptr;
    int rc = ldap_server_locate(request, &list);
    if (rc != LDAP_SUCCESS && rc != LDAP_DNS_TRUNCATED) {
        LDAP_TRACE(LDAP_TRC_API, "Error - auto_server_locate: ldap_server_locate rc=%d\n", rc);
        return nullptr;
    }
    size_t n = 1;
    // Per host: a separating blank, a colon and five port digits make 7, and 8 leaves one to
    // spare. The initial 1 is for the terminator.
    for (LDAPServerEntry *e = list; e != nullptr; e = e->se_next)
        n += strlen(e->se_host) + 8;
    char *hosts = (char *)malloc(n);
    if (hosts != nullptr) {
        size_t o = 0;
        hosts[0] = '\0';
        for (LDAPServerEntry *e = list; e != nullptr; e = e->se_next) {
            // Leaves out servers known to be of the wrong kind: plain ones (1) when secure is
            // asked for, secure ones (2) when not. Servers with security 0 are kept in both cases.
            if (e->se_security == (secure ? 1 : 2))
                continue;
            const char *sep = o > 0 ? " " : "";
            // Port 0 can still come from the configuration file; the host is then listed without a
            // port.
            if (e->se_port != 0)
                o += (size_t)snprintf(hosts + o, n - o, "%s%s%c%d", sep, e->se_host, ':',
                                      e->se_port);
            else
                o += (size_t)snprintf(hosts + o, n - o, "%s%s", sep, e->se_host);
        }
        LDAP_TRACE(LDAP_TRC_API, "auto_server_locate: hosts list=%s\n", hosts);
        // With every server filtered out, the caller gets null and not an empty string.
        if (o == 0) {
            free(hosts);
            hosts = nullptr;
        }
    }
    ldap_server_free_list(list);
    return hosts;
}
