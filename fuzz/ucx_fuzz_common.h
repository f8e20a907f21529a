// Shared by the code-set fuzz targets: finds the generated tables beside the fuzz programs and
// drives a converter family through the step calls in small, uneven pieces, checking what
// every caller relies on: results 0, 1 or 2 only, pointers that move forward within their
// buffers, and progress whenever there is room for any character.
#ifndef KORV_UCX_FUZZ_COMMON_H
#define KORV_UCX_FUZZ_COMMON_H

#include "codeset.h"
#include "conv.h"
#include "init.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

// The build tree's table directory: the fuzz programs live in <build>/fuzz.
static inline std::string ucx_fuzz_table_dir() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, (size_t)n) : std::string(".");
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/ucx";
}

static inline UcxCodeSet *ucx_fuzz_open(const char *name) {
    static bool set = false;
    if (!set) {
        setenv("UCXDIR", ucx_fuzz_table_dir().c_str(), 1);
        set = true;
    }
    UcxCodeSet *cs = strcmp(name, "OS") == 0 ? os_cs : ucx_cs_new(name);
    if (cs == nullptr)
        abort();
    return cs;
}

// No character needs more than this much output: 14 prefix bytes and two code bytes.
enum { UCX_FUZZ_CHAR_MAX = 16 };

// Converts data in all four directions, in pieces whose output room comes from `rooms`.
static inline void ucx_fuzz_convert(UcxCodeSet *cs, const uint8_t *data, size_t size,
                                    const uint8_t *rooms, size_t nrooms) {
    unsigned char out[64];
    unsigned short wout[32];
    for (int dir = 0; dir < 4; dir++) {
        const char *in = (const char *)data;
        const unsigned short *win = (const unsigned short *)data; // data is 2-aligned
        size_t left = dir == 3 ? size / 2 : size;
        cs->uc_from_state = cs->uc_to_state = 0;
        for (size_t step = 0; left > 0; step++) {
            size_t room = nrooms ? rooms[step % nrooms] % 40 : 40;
            size_t before = left, oleft = room;
            char *o = (char *)out;
            unsigned short *wo = wout;
            int r;
            if (dir == 0) {
                r = ucx_to_utf8_r(cs, &in, &left, &o, &oleft);
            } else if (dir == 1) {
                r = ucx_from_utf8_r(cs, &in, &left, &o, &oleft);
            } else if (dir == 2) {
                oleft = room < 32 ? room : 32;
                room = oleft;
                r = ucx_to_ucs2_r(cs, &in, &left, &wo, &oleft);
            } else {
                r = ucx_from_ucs2_r(cs, &win, &left, &o, &oleft);
            }
            if (r < 0 || r > 2 || left > before || oleft > room)
                abort();
            size_t written = dir == 2 ? (size_t)(wo - wout) : (size_t)(o - (char *)out);
            if (written != room - oleft)
                abort();
            if (r == 2 || (r == 0 && left > 0))
                break; // a cut character, or UTF-8 input the UTF-8 code set refuses
            if (r == 1 && left == before && room >= UCX_FUZZ_CHAR_MAX && written == 0)
                abort(); // room for any character, yet nothing done
            if (step > 8 * size + 256)
                break; // pieces too small to make progress
        }
        // the closing step of each direction
        char *o = (char *)out;
        size_t oleft = sizeof out;
        if (dir == 1)
            ucx_from_utf8_r(cs, nullptr, nullptr, &o, &oleft);
        else if (dir == 3)
            ucx_from_ucs2_r(cs, nullptr, nullptr, &o, &oleft);
    }
}

// Data starting with a table selector byte and a room byte count, then the rooms, then text.
static inline int ucx_fuzz_family(const char *const *tables, size_t ntables, const uint8_t *data,
                                  size_t size) {
    static UcxCodeSet *open[16];
    if (size < 2 || ntables > 16)
        return 0;
    size_t which = data[0] % ntables;
    if (open[which] == nullptr)
        open[which] = ucx_fuzz_open(tables[which]);
    size_t nrooms = data[1] % 8;
    if (size < 2 + nrooms)
        return 0;
    std::string text((const char *)data + 2 + nrooms, size - 2 - nrooms);
    // a copy keeps the UCS-2 view aligned and lets the sanitizer see reads past the end
    unsigned short *buf = (unsigned short *)malloc(text.size() + 1);
    memcpy(buf, text.data(), text.size());
    ucx_fuzz_convert(open[which], (const uint8_t *)buf, text.size(), data + 2, nrooms);
    free(buf);
    return 0;
}

#endif
