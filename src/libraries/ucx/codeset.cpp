// Code-set handles: the table search under UCXDIR and BINDIR with its redirection files, the
// check that a table image holds everything its converters will read, and the handle calls.
// A table that fails the check counts as not found, so the converters index it unchecked.
#include "codeset.h"

#include "conv2.h"
#include "init.h"
#include "ucx_int.h"
#include "uls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    UCX_PATH_MAX = 254,
    UCX_REDIRECTS = 5,       // files opened in a row, the last of which must be a table
    UCX_FILE_MAX = 64 << 20, // larger files are neither tables nor redirections
    UCX_REDIRECT_NAME = 32,  // bytes of a redirection's target name
    UCX_GB_WALK_MAX = 520,   // records one range-list lookup may examine
};

static unsigned table_type(const unsigned char *t) {
    return ucx_u16(t + UCX_HDR_EBCDIC_MARK) == UCX_EBCDIC_SBCS_MARK ? (unsigned)UCX_TYPE_EBCDIC_SBCS
                                                                    : ucx_u16(t + UCX_HDR_TYPE);
}

// Whether [off, off + len) lies inside an image of size bytes.
static bool inside(unsigned long long off, unsigned long long len, size_t size) {
    return off <= size && len <= size - off;
}

// Every page reference of the page table leads to a whole page of page_len bytes.
static bool pages_ok(const unsigned char *t, size_t size, unsigned long long map,
                     unsigned page_len) {
    for (unsigned i = 0; i < 256; i++)
        if (!inside(map + 4ull * ucx_u16(t + UCX_HDR_PAGES + 2 * i), page_len, size))
            return false;
    return true;
}

static bool to_page_ok(const unsigned char *t, size_t size, unsigned long long map, unsigned b) {
    return inside(map + 4ull * ucx_u16(t + UCX_HDR_TO_UCS + 2 * b), 512, size);
}

// Type 3: the prefix record of every mapped entry of every from-UCS page, and every node that
// a lead byte's sequence can reach, lie inside the image. A node's need is the number of
// levels of the walk it starts (1: its entries are values); a node reached at several depths
// is checked once for the deepest.
static bool mbcs_ok(const unsigned char *t, size_t size, unsigned long long map) {
    if (!pages_ok(t, size, map, 1024))
        return false;
    for (unsigned i = 0; i < 256; i++) {
        const unsigned char *page = t + map + 4ull * ucx_u16(t + UCX_HDR_PAGES + 2 * i);
        for (unsigned j = 0; j < 256; j++) {
            unsigned prefix = ucx_u16(page + 4 * j), code = ucx_u16(page + 4 * j + 2);
            if (code < 0x100 || prefix == UCX_NONE)
                continue;
            if (!inside(map + 16ull * prefix, 16, size) ||
                ucx_u16(t + map + 16ull * prefix + 14) > 14)
                return false;
        }
    }
    unsigned char *need = (unsigned char *)calloc(0x10000, 1);
    if (need == nullptr)
        return false;
    bool ok = true;
    unsigned deepest = 0;
    for (unsigned b = 0x80; b < 256; b++) {
        unsigned n = t[UCX_HDR_LEAD_LEN + b], root = ucx_u16(t + UCX_HDR_TO_UCS + 2 * b);
        if (n < 2 || n == 255 || root == UCX_NONE)
            continue;
        if (need[root] < n - 1)
            need[root] = (unsigned char)(n - 1);
        if (n - 1 > deepest)
            deepest = n - 1;
    }
    for (unsigned level = deepest; ok && level >= 1; level--) {
        for (unsigned ref = 0; ok && ref < UCX_NONE; ref++) {
            if (need[ref] != level)
                continue;
            unsigned long long at = map + 4ull * ref;
            if (!inside(at, 4, size) || !inside(at + 4, 2ull * ucx_u16(t + at), size)) {
                ok = false;
                break;
            }
            if (level == 1)
                continue;
            unsigned count = ucx_u16(t + at);
            for (unsigned k = 0; k < count; k++) {
                unsigned e = ucx_u16(t + at + 4 + 2 * k);
                if (e != UCX_NONE && need[e] < level - 1)
                    need[e] = (unsigned char)(level - 1);
            }
        }
    }
    free(need);
    return ok;
}

// GB18030: walks the range list for every key the converters can look up, as they do, and
// checks that every record, coarse entry and value-list entry read lies inside the image and
// that no walk is longer than a coarse block allows.
static bool gb_walks_ok(const unsigned char *t, size_t size, unsigned long long blk,
                        unsigned first_key, unsigned last_key, int ranges_at, int coarse_at,
                        int values_at) {
    unsigned long long base = blk + UCX_GB_BLOCK_HDR;
    unsigned long long ranges = base + 2ull * ucx_u32(t + blk + ranges_at);
    unsigned long long coarse = base + 2ull * ucx_u32(t + blk + coarse_at);
    unsigned long long values = base + 2ull * ucx_u32(t + blk + values_at);
    for (unsigned key = first_key; key <= last_key; key++) {
        unsigned long long ce = coarse + 2ull * (key >> UCX_GB_COARSE_SHIFT);
        if (!inside(ce, 2, size))
            return false;
        unsigned long long rec = ranges + 8ull * ucx_u16(t + ce);
        for (unsigned steps = 0;; steps++, rec += 8) {
            if (steps >= UCX_GB_WALK_MAX || !inside(rec, 8, size))
                return false;
            unsigned start = ucx_u16(t + rec);
            if (start > key)
                break;
            if (key > ucx_u16(t + rec + 2))
                continue;
            if (ucx_u16(t + rec + 4) == 1 &&
                !inside(values + 2ull * (ucx_u16(t + rec + 6) + key - start), 2, size))
                return false;
            break;
        }
    }
    return true;
}

// Whether the table image t of size bytes can be used by the converters of its type.
static bool table_ok(const unsigned char *t, size_t size) {
    unsigned long long map = ucx_u32(t + UCX_HDR_MAP);
    if (map > size)
        return false;
    switch (table_type(t)) {
    case UCX_TYPE_SBCS:
    case UCX_TYPE_EBCDIC_SBCS:
        return pages_ok(t, size, map, 256);
    case UCX_TYPE_DBCS:
        if (!pages_ok(t, size, map, 512) || !to_page_ok(t, size, map, 0))
            return false;
        for (unsigned b = 0x80; b < 256; b++)
            if (t[UCX_HDR_LEAD_LEN + b] == 2 && !to_page_ok(t, size, map, b))
                return false;
        return true;
    case UCX_TYPE_EBCDIC_DBCS:
        if (!pages_ok(t, size, map, 512) || !to_page_ok(t, size, map, 0))
            return false;
        for (unsigned b = 0x40; b < 0xFF; b++)
            if (!to_page_ok(t, size, map, b))
                return false;
        return true;
    case UCX_TYPE_MBCS:
        return mbcs_ok(t, size, map);
    case UCX_TYPE_GB18030: {
        unsigned long long blk = ucx_u16(t + UCX_HDR_GB_BLOCK);
        return inside(blk, UCX_GB_BLOCK_HDR, size) &&
               gb_walks_ok(t, size, blk, 0x80, 0xFFFF, UCX_GB_FROM_RANGES, UCX_GB_FROM_COARSE,
                           UCX_GB_FROM_VALUES) &&
               gb_walks_ok(t, size, blk, 0, 0xFFFE, UCX_GB_TO_RANGES, UCX_GB_TO_COARSE,
                           UCX_GB_TO_VALUES);
    }
    default:
        return true; // the built-in converters read no table
    }
}

// Reads the regular file at path whole into a new buffer; null when it cannot be opened,
// sized, allocated or fully read.
static unsigned char *read_file(const char *path, size_t *size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    unsigned char *buf = nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > UCX_FILE_MAX)
        goto done;
    buf = (unsigned char *)malloc(st.st_size > 0 ? (size_t)st.st_size : 1);
    if (buf == nullptr)
        goto done;
    for (size_t got = 0; got < (size_t)st.st_size;) {
        ssize_t n = read(fd, buf + got, (size_t)st.st_size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            free(buf);
            buf = nullptr;
            goto done;
        }
        got += (size_t)n;
    }
    *size = (size_t)st.st_size;
done:
    close(fd);
    return buf;
}

// Looks for the table `name` in dir (which ends in '/' or is empty), following up to four
// redirection files. The image returned belongs to the caller.
static unsigned char *load_table(const char *dir, const char *name, size_t *size) {
    char path[UCX_PATH_MAX + 2];
    size_t dl = strlen(dir);
    if (dl + strlen(name) > 253)
        return nullptr;
    memcpy(path, dir, dl);
    strcpy(path + dl, name);
    for (int i = 0; i < UCX_REDIRECTS; i++) {
        size_t n = 0;
        unsigned char *buf = read_file(path, &n);
        if (buf == nullptr)
            return nullptr;
        if (n >= UCX_TABLE_MIN && memcmp(buf + UCX_HDR_MAGIC, "ucv", 3) == 0) {
            if (n <= 0xFFFFFFFFu && table_ok(buf, n)) {
                *size = n;
                return buf;
            }
            free(buf);
            return nullptr;
        }
        char target[UCX_REDIRECT_NAME];
        int got = ucx_from_utf8(nullptr, (const char *)buf, n < 256 ? (int)n : 256, target,
                                (int)sizeof target);
        free(buf);
        size_t k = dl;
        for (int j = 0; j < got; j++) {
            unsigned char c = (unsigned char)target[j];
            if (c <= 0x20 || c == 0x7F)
                continue;
            if (k >= UCX_PATH_MAX)
                return nullptr;
            path[k++] = (char)c;
        }
        path[k] = '\0';
    }
    return nullptr;
}

static unsigned char *get_table(const char *name, size_t *size) {
    char dir[UCX_PATH_MAX + 2];
    unsigned char *t = nullptr;
    const char *u = getenv("UCXDIR");
    if (u != nullptr && *u != '\0') {
        size_t n = strlen(u);
        if (n <= 244) {
            memcpy(dir, u, n);
            strcpy(dir + n, "/codeset/");
            t = load_table(dir, name, size);
        }
        if (t == nullptr && n <= 252) {
            memcpy(dir, u, n);
            strcpy(dir + n, "/");
            t = load_table(dir, name, size);
        }
    }
    const char *b = getenv("BINDIR");
    if (t == nullptr && b != nullptr && *b != '\0' && strlen(b) <= 233) {
        strcpy(dir, b);
        strcat(dir, "/../generic/codeset/");
        t = load_table(dir, name, size);
    }
    if (t == nullptr)
        t = load_table("", name, size);
    return t;
}

static UcxCodeSet *cs_new(const char *name) {
    if (strcmp(name, "UTF8") == 0)
        return utf8_cs;
    if (*name == '\0')
        return nullptr;
    UcxCodeSet *cs = (UcxCodeSet *)calloc(1, sizeof *cs);
    if (cs == nullptr)
        return nullptr;
    size_t size = 0;
    unsigned char *t = get_table(name, &size);
    if (t == nullptr) {
        free(cs);
        return nullptr;
    }
    cs->uc_table = t;
    cs->uc_type = (unsigned short)table_type(t);
    size_t max = cs->uc_type == UCX_TYPE_GB18030 ? UCX_GB_NAME_LEN - 1 : UCX_NAME_LEN - 1;
    size_t n = strnlen((const char *)t + UCX_HDR_NAME, max);
    memcpy(cs->uc_name, t + UCX_HDR_NAME, n);
    cs->uc_name[n] = '\0';
    cs->uc_size = (unsigned)size;
    return cs;
}

UcxCodeSet *ucx_cs_new(const char *name) {
    char buf[128];
    if (name == nullptr)
        return nullptr;
    if (strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr)
        return cs_new(name);
    if (get_table_name(name, buf, sizeof buf) != 0)
        return nullptr;
    return cs_new(buf);
}

int ucx_cs_free(UcxCodeSet *cs) {
    if (cs == nullptr || cs == utf8_cs || cs == os_cs)
        return 0;
    if (cs == def_cs)
        def_cs = os_cs;
    if (cs == os_loc_cs)
        os_loc_cs = os_cs;
    if (cs == ucx_init_def_cs)
        ucx_init_def_cs = nullptr;
    if (!cs->uc_shared)
        free(cs->uc_table);
    free(cs);
    return 0;
}

UcxCodeSet *ucx_dup_handle(UcxCodeSet *cs) {
    cs = ucx_resolve_cs(cs);
    UcxCodeSet *copy = (UcxCodeSet *)malloc(sizeof *copy);
    if (copy == nullptr)
        return nullptr;
    *copy = *cs;
    copy->uc_count = 0;
    copy->uc_from_state = 0;
    copy->uc_to_state = 0;
    copy->uc_shared = 1;
    return copy;
}

const void *ucx_cs_table(UcxCodeSet *cs, size_t *size) {
    cs = ucx_resolve_cs(cs);
    if (size != nullptr)
        *size = cs->uc_table != nullptr ? cs->uc_size : 0;
    return cs->uc_table;
}

int ucx_cs_ascii_based(UcxCodeSet *cs) {
    cs = ucx_resolve_cs(cs);
    return cs->uc_type != UCX_TYPE_EBCDIC_DBCS && cs->uc_type != UCX_TYPE_EBCDIC_SBCS;
}

int ucx_set_def_cs(UcxCodeSet *cs) {
    ucx_resolve_cs(nullptr);
    def_cs = cs != nullptr ? cs : os_cs;
    return 0;
}

UcxCodeSet *ucx_get_def_cs(void) {
    return ucx_resolve_cs(nullptr);
}

const char *ucx_get_cs_name(UcxCodeSet *cs) {
    return ucx_resolve_cs(cs)->uc_name;
}
