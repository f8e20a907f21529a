// Builds the code-set table files from the system's iconv (glibc): for every code set of
// ucxgen_list.h it asks iconv for the value of every byte sequence and the bytes of every
// UCS-2 value and writes the pages, nodes or range lists the library's converters index.
//   ucxgen OUTDIR [FILE ...]     writes OUTDIR/FILE for the named (default: all) tables
#include "ucxgen_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Marks "no value" in every table and list. U+FFFF can therefore not be stored as a decoded value,
// which is why decode turns it into NONE and most loops over UCS-2 stop before it.
constexpr uint16_t NONE = 0xFFFF;
// Size of the fixed part of each file. The builders append their data right behind it, so
// references into the mapping area count from this offset. Inside it they fill 256 from-UCS page
// references at 224, 256 entries by byte at 736 and 256 byte classes at 1248.
constexpr size_t HEADER = 1760;

// Incomplete is kept apart from Invalid because build_dbcs recognises lead bytes by it and probe
// uses it to decide whether a longer sequence is worth trying.
enum class Dec { Done, Incomplete, Invalid };

struct Iconv {
    iconv_t dec, enc;
};

// Decodes s completely into exactly one UCS-2 value (NONE when the result is anything else).
Dec decode(iconv_t cd, const Bytes &s, uint16_t *v) {
    // Returns the descriptor to its initial state. It is shared by all calls, and a sequence that
    // failed or ended in a shifted state would otherwise affect the next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = (char *)s.data();
    size_t inleft = s.size();
    uint32_t out[8];
    char *o = (char *)out;
    size_t oleft = sizeof out;
    size_t r = iconv(cd, &in, &inleft, &o, &oleft);
    // EINVAL means that the input stopped in the middle of a character. Every other error,
    // including more output than fits, counts as Invalid. *v is not written in either case.
    if (r == (size_t)-1)
        return errno == EINVAL ? Dec::Incomplete : Dec::Invalid;
    // Some decoders hold a character back until they see what follows; this call makes them
    // release it, so it is counted below.
    iconv(cd, nullptr, nullptr, &o, &oleft);
    size_t n = (sizeof out - oleft) / 4;
    *v = (n == 1 && out[0] < 0xFFFF) ? (uint16_t)out[0] : NONE;
    return Dec::Done;
}

// The bytes of u, shift sequences included; empty when iconv cannot write it.
Bytes encode(iconv_t cd, uint32_t u) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // The value is handed over as the four bytes it has in memory, while the descriptor is opened
    // for UTF-32LE. This, like reading out[] in decode, presumes a little-endian host.
    char *in = (char *)&u;
    size_t inleft = 4;
    char out[32];
    char *o = out;
    size_t oleft = sizeof out;
    if (iconv(cd, &in, &inleft, &o, &oleft) == (size_t)-1)
        return {};
    // Appends the bytes that lead back to the initial shift state. A double-byte EBCDIC character
    // thus comes out as four bytes, 0x0E, two code bytes, 0x0F, the form build_dbcs tests for.
    iconv(cd, nullptr, nullptr, &o, &oleft);
    return Bytes(out, o);
}

bool is_surrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDFFF;
}

// Writes low byte first on any host and lengthens the array when the position lies beyond its end;
// only the low 16 bits of v are kept.
void put16(Bytes &b, size_t at, unsigned v) {
    if (b.size() < at + 2)
        b.resize(at + 2);
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
void put32(Bytes &b, size_t at, unsigned v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

Bytes header(const char *name, int type) {
    Bytes t(HEADER, 0);
    put32(t, 0, HEADER);
    memcpy(&t[8], "ucv", 3);
    // At most 21 characters of the name are kept, followed by the terminating zero.
    snprintf((char *)&t[16], 22, "%s", name);
    put16(t, 48, type == 8 ? 8 : type);
    if (type == 8)
        put16(t, 50, 0x1100);
    return t;
}

// The mapping area: records addressed in 4-byte units, identical pages stored once.
struct Area {
    Bytes bytes;
    std::map<Bytes, unsigned> seen;
    unsigned add(const Bytes &rec, bool share = true) {
        if (share) {
            auto it = seen.find(rec);
            if (it != seen.end())
                return it->second;
        }
        while (bytes.size() % 4)
            bytes.push_back(0);
        unsigned ref = (unsigned)(bytes.size() / 4);
        // References are stored in 16 bits and NONE means "no node" in the tries, so the last
        // usable one is 0xFFFE. Going further would silently address the wrong record.
        if (ref >= NONE)
            throw std::runtime_error("mapping area too large");
        bytes.insert(bytes.end(), rec.begin(), rec.end());
        if (share)
            seen[rec] = ref;
        return ref;
    }
};

Bytes page16(const std::vector<uint16_t> &v, unsigned base) {
    Bytes p(512);
    for (unsigned i = 0; i < 256; i++)
        put16(p, 2 * i, v[base + i]);
    return p;
}

// Types 1 and 8.
Bytes build_sbcs(const ucxgen_table &tb, const Iconv &cv) {
    Bytes t = header(tb.file, tb.type);
    bool ebcdic = tb.type == 8;
    unsigned sub = ebcdic ? 0x6F : 0x3F;
    for (unsigned b = 0; b < 256; b++) {
        uint16_t v = NONE;
        if (decode(cv.dec, Bytes{(uint8_t)b}, &v) != Dec::Done)
            v = NONE;
        put16(t, 736 + 2 * b, v);
    }
    // Every value starts as the substitution byte, so a page entry holding it normally means
    // "unmapped".
    std::vector<uint8_t> from(0x10000, (uint8_t)sub);
    // The one value for which the substitution byte is a real mapping. It is '?' unless another
    // value encodes to that byte; then the first such value takes its place, and later ones are
    // treated as unmapped.
    unsigned designated = '?';
    for (uint32_t u = 0; u < 0xFFFF; u++) {
        if (is_surrogate(u) || u == '?')
            continue;
        Bytes s = encode(cv.enc, u);
        if (s.size() != 1)
            continue;
        if (s[0] == sub) {
            if (designated != '?')
                continue; // only one value may own the substitution byte
            designated = u;
        }
        from[u] = s[0];
    }
    put16(t, 58, designated);
    t[60] = (uint8_t)sub;
    Area area;
    // Pages are chosen by the high byte of the value and indexed by the low byte. Many are
    // identical, for instance those with no mapping, and Area stores them once.
    for (unsigned h = 0; h < 256; h++)
        put16(t, 224 + 2 * h, area.add(Bytes(&from[h * 256], &from[h * 256] + 256)));
    t.insert(t.end(), area.bytes.begin(), area.bytes.end());
    return t;
}

// Types 2 and 4: lead-byte pages of values and from-UCS pages of codes.
Bytes build_dbcs(const ucxgen_table &tb, const Iconv &cv) {
    Bytes t = header(tb.file, tb.type);
    bool ebcdic = tb.type == 4;
    std::vector<uint16_t> to(256 * 256, NONE); // page 0: single bytes, page b: lead byte b
    for (unsigned b = 0; b < 256; b++) {
        uint16_t v;
        if (ebcdic) {
            if (b != 0x0E && b != 0x0F && decode(cv.dec, Bytes{(uint8_t)b}, &v) == Dec::Done)
                to[b] = v;
            continue;
        }
        if (b < 0x80)
            continue;
        Dec d = decode(cv.dec, Bytes{(uint8_t)b}, &v);
        // Class of the byte: 1 stands alone, 2 starts a pair, 0xFF is invalid. Bytes below 0x80
        // are skipped above and keep class 0 and an entry of NONE.
        t[1248 + b] = d == Dec::Done ? 1 : d == Dec::Incomplete ? 2 : 0xFF;
        if (d == Dec::Done)
            to[b] = v;
    }
    for (unsigned lead = ebcdic ? 0x40 : 0x80; lead < (ebcdic ? 0xFFu : 0x100u); lead++) {
        if (!ebcdic && t[1248 + lead] != 2)
            continue;
        bool any = false;
        for (unsigned c = 0; c < 256; c++) {
            // The EBCDIC pair is wrapped in the shift bytes 0x0E and 0x0F because every decode
            // starts in the single-byte state.
            Bytes s = ebcdic ? Bytes{0x0E, (uint8_t)lead, (uint8_t)c, 0x0F}
                             : Bytes{(uint8_t)lead, (uint8_t)c};
            uint16_t v;
            if (decode(cv.dec, s, &v) == Dec::Done) {
                to[lead * 256 + c] = v;
                any = true;
            }
        }
        if (!any && !ebcdic)
            t[1248 + lead] = 0xFF; // no characters start with it: an invalid byte
    }
    std::vector<uint16_t> from(0x10000, NONE);
    for (uint32_t u = 0; u < 0xFFFF; u++) {
        if (is_surrogate(u))
            continue;
        Bytes s = encode(cv.enc, u);
        // Only the code bytes are kept: 0x0E 0x42 0x81 0x0F becomes 0x4281. Lengths not handled
        // here, including the empty result for an unmappable value, leave NONE.
        if (ebcdic && s.size() == 4 && s[0] == 0x0E && s[3] == 0x0F)
            from[u] = (uint16_t)(s[1] << 8 | s[2]);
        else if (s.size() == 1)
            from[u] = s[0];
        else if (!ebcdic && s.size() == 2)
            from[u] = (uint16_t)(s[0] << 8 | s[1]);
    }
    Area area;
    for (unsigned h = 0; h < 256; h++)
        put16(t, 224 + 2 * h, area.add(page16(from, h * 256)));
    // Here the entries at 736 are page references, whereas build_sbcs stores the values themselves
    // there. Bytes that start nothing share a single page of NONE.
    for (unsigned b = 0; b < 256; b++)
        put16(t, 736 + 2 * b, area.add(page16(to, b * 256)));
    t.insert(t.end(), area.bytes.begin(), area.bytes.end());
    return t;
}

// Type 3: a trie of to-UCS nodes found by extending every incomplete prefix iconv reports.
struct Trie {
    uint16_t value = NONE; // at a complete sequence
    std::map<uint8_t, Trie> next;
};

// Tries all 256 bytes after prefix; depth is the length of the sequences being tried, and no
// sequence grows beyond four bytes. prefix is restored before returning. *length receives the
// length of the first complete sequence found, which the caller takes as the depth of the whole
// trie.
void probe(iconv_t cd, Bytes &prefix, Trie &node, size_t depth, unsigned *length) {
    for (unsigned c = 0; c < 256; c++) {
        prefix.push_back((uint8_t)c);
        uint16_t v;
        Dec d = decode(cd, prefix, &v);
        if (d == Dec::Done && v != NONE) {
            node.next[(uint8_t)c].value = v;
            if (*length == 0)
                *length = (unsigned)prefix.size();
        } else if (d == Dec::Incomplete && depth < 4) {
            Trie child;
            probe(cd, prefix, child, depth + 1, length);
            // Prefixes that lead to no character are dropped, so every child node kept has at
            // least one entry, as store_node requires.
            if (!child.next.empty())
                node.next[(uint8_t)c] = std::move(child);
        }
        prefix.pop_back();
    }
}

// Stores the node of `trie` whose entries are `levels` deep below it; its reference.
unsigned store_node(Area &area, const Trie &trie, unsigned levels) {
    // The trie must not be empty. A record holds the entry count, the first byte and then one
    // entry per byte between first and last: trail bytes 0xA1 to 0xFE give a count of 94 and 4 +
    // 188 = 192 bytes.
    unsigned first = trie.next.begin()->first, last = trie.next.rbegin()->first;
    Bytes rec(4 + 2 * (last - first + 1));
    put16(rec, 0, last - first + 1);
    put16(rec, 2, first);
    for (unsigned c = first; c <= last; c++) {
        auto it = trie.next.find((uint8_t)c);
        unsigned e = NONE;
        // At the last level an entry is a value, above it a reference to another node. Children
        // are stored by the recursion before their parent, whose record needs their references.
        if (it != trie.next.end())
            e = levels == 1
                    ? it->second.value
                    : (it->second.next.empty() ? NONE : store_node(area, it->second, levels - 1));
        put16(rec, 4 + 2 * (c - first), e);
    }
    return area.add(rec);
}

Bytes build_mbcs(const ucxgen_table &tb, const Iconv &cv) {
    Bytes t = header(tb.file, tb.type);
    Area area;
    // prefix records come first, at 16-byte units
    std::map<Bytes, unsigned> prefixes;
    std::vector<std::pair<uint16_t, uint16_t>> from(0x10000, {NONE, NONE});
    for (uint32_t u = 0x80; u < 0xFFFF; u++) {
        if (is_surrogate(u))
            continue;
        Bytes s = encode(cv.enc, u);
        if (s.size() == 1) {
            from[u] = {0, s[0]};
        } else if (s.size() >= 2 && s.size() <= 16) {
            // A code is split into its last two bytes and whatever precedes them: 0x8F 0xA2 0xAF
            // gives the prefix 0x8F and the code 0xA2AF. A two-byte code has the empty prefix,
            // which gets a record too.
            Bytes p(s.begin(), s.end() - 2);
            // emplace keeps an existing entry, so a known prefix returns its old number and a new
            // one gets the next free number. That number is its slot in 16-byte units.
            auto it = prefixes.emplace(p, (unsigned)prefixes.size()).first;
            from[u] = {(uint16_t)it->second, (uint16_t)(s[s.size() - 2] << 8 | s.back())};
        }
    }
    Bytes precs(16 * prefixes.size());
    for (auto &p : prefixes) {
        std::copy(p.first.begin(), p.first.end(), precs.begin() + 16 * p.second);
        // Prefixes have at most 14 bytes, as longer codes were left out above, so the length fits
        // in the last two bytes of the slot.
        put16(precs, 16 * p.second + 14, (unsigned)p.first.size());
    }
    // Has to be the first record added: the prefix numbers are used as positions from the start of
    // the area, and the reference returned here is ignored.
    area.add(precs, false);
    for (unsigned h = 0; h < 256; h++) {
        Bytes page(1024);
        for (unsigned l = 0; l < 256; l++) {
            put16(page, 4 * l, from[h * 256 + l].first);
            put16(page, 4 * l + 2, from[h * 256 + l].second);
        }
        put16(t, 224 + 2 * h, area.add(page));
    }
    for (unsigned b = 0x80; b < 256; b++) {
        uint16_t v;
        Dec d = decode(cv.dec, Bytes{(uint8_t)b}, &v);
        if (d == Dec::Done) {
            t[1248 + b] = 1;
            put16(t, 736 + 2 * b, v);
            continue;
        }
        t[1248 + b] = 0xFF;
        put16(t, 736 + 2 * b, NONE);
        if (d != Dec::Incomplete)
            continue;
        Bytes prefix{(uint8_t)b};
        Trie root;
        unsigned length = 0;
        probe(cv.dec, prefix, root, 2, &length);
        if (root.next.empty())
            continue;
        // For a lead byte the class is the length of its sequences and the entry a node reference;
        // for class 1 the entry is the value itself. With length 3 the root holds references and
        // the nodes below it values, hence length - 1 levels.
        t[1248 + b] = (uint8_t)length;
        put16(t, 736 + 2 * b, store_node(area, root, length - 1));
    }
    t.insert(t.end(), area.bytes.begin(), area.bytes.end());
    return t;
}

// Type 10: range lists over keys with one coarse entry per 512 keys.
struct Range {
    unsigned start, end, kind, value;
};

// One record per run of mapped keys, bridging gaps shorter than `gap` keys (which read as
// unmapped). Every record takes its values from the value list: a lookup then costs one load
// and no branch on the kind of record, which pays for the larger list.
void build_ranges(const std::vector<uint16_t> &val, unsigned lo, unsigned hi, unsigned gap,
                  std::vector<Range> &ranges, std::vector<uint16_t> &values) {
    unsigned k = lo;
    while (k <= hi) {
        if (val[k] == NONE) {
            k++;
            continue;
        }
        // e is the last mapped key so far, j looks ahead. With keys 10, 11 and 15 mapped, a gap of
        // 64 gives one record 10 to 15 with six values, three of them NONE; a gap of 1 gives 10 to
        // 11 and 15 to 15.
        unsigned e = k;
        for (unsigned j = k + 1; j <= hi; j++) {
            if (val[j] != NONE)
                e = j;
            else if (j - e >= gap)
                break;
        }
        // A record's position in the value list is written in 16 bits.
        if (values.size() + (e - k + 1) > 0xFFFF)
            throw std::runtime_error("GB18030 value list too long");
        ranges.push_back({k, e, 1, (unsigned)values.size()});
        values.insert(values.end(), val.begin() + k, val.begin() + e + 1);
        k = e + 1;
    }
    // Closing record, with its start above its end. coarse does not step past it.
    ranges.push_back({0xFFFF, 0, 0, 0});
}

std::vector<uint16_t> coarse(const std::vector<Range> &ranges) {
    std::vector<uint16_t> c(128);
    size_t r = 0;
    for (unsigned j = 0; j < 128; j++) {
        // Finds the first record that ends at or after key j * 512. Since both records and j
        // ascend, r never has to go back; keys beyond the last range get the closing record.
        while (r + 1 < ranges.size() && ranges[r].end < j * 512)
            r++;
        c[j] = (uint16_t)r;
    }
    return c;
}

Bytes build_gb18030(const ucxgen_table &tb, const Iconv &cv) {
    Bytes t = header(tb.file, tb.type);
    std::vector<uint16_t> to(0x10000, NONE), from(0x10000, NONE);
    // Numbers the codes consecutively. Keys 1 to 24066 are the 126 * 191 pairs, so 0xB0 0xA1 is 47
    // * 191 + 97 + 1 = 9075. Four-byte codes follow from 24067, and the last key, 63486, is 0x84
    // 0x31 0xA4 0x39. Key 0 stays unmapped.
    for (unsigned key = 1; key <= 63486; key++) {
        Bytes s;
        if (key <= 24066) {
            s = {(uint8_t)(0x81 + (key - 1) / 191), (uint8_t)(0x40 + (key - 1) % 191)};
        } else {
            unsigned l = key - 24067;
            s = {(uint8_t)(0x81 + l / 12600), (uint8_t)(0x30 + (l / 1260) % 10),
                 (uint8_t)(0x81 + (l / 10) % 126), (uint8_t)(0x30 + l % 10)};
        }
        uint16_t v;
        if (decode(cv.dec, s, &v) == Dec::Done)
            to[key] = v;
    }
    // Includes U+FFFF, unlike the other builders, because the list must end with a mapped key, as
    // checked below. The formulas are the inverse of the ones above and must change together with
    // them.
    for (uint32_t u = 0x80; u <= 0xFFFF; u++) {
        if (is_surrogate(u))
            continue;
        Bytes s = encode(cv.enc, u);
        if (s.size() == 2)
            from[u] = (uint16_t)((s[0] - 0x81) * 191 + (s[1] - 0x40) + 1);
        else if (s.size() == 4)
            from[u] = (uint16_t)(24067 +
                                 (((s[0] - 0x81) * 10 + (s[1] - 0x30)) * 126 + (s[2] - 0x81)) * 10 +
                                 (s[3] - 0x30));
    }
    if (from[0xFFFF] == NONE)
        throw std::runtime_error("U+FFFF unmapped: the from-UCS walk would not end");
    std::vector<Range> fr, tr;
    std::vector<uint16_t> fv, tv;
    build_ranges(from, 0x80, 0xFFFF, 1, fr, fv); // no gaps: nothing marks a key unmapped
    build_ranges(to, 0, 0xFFFE, 64, tr, tv);
    std::vector<uint16_t> fc = coarse(fr), tc = coarse(tr);
    // block at HEADER, lists after its 32 bytes, offsets in 16-bit units
    std::vector<uint16_t> data;
    // Returns where the list starts in data, so the offsets in the block depend on each list being
    // appended exactly when its offset is stored.
    auto add_ranges = [&](const std::vector<Range> &rs) {
        size_t at = data.size();
        for (const Range &r : rs)
            data.insert(data.end(),
                        {(uint16_t)r.start, (uint16_t)r.end, (uint16_t)r.kind, (uint16_t)r.value});
        return (unsigned)at;
    };
    auto add_list = [&](const std::vector<uint16_t> &l) {
        size_t at = data.size();
        data.insert(data.end(), l.begin(), l.end());
        return (unsigned)at;
    };
    put16(t, 38, HEADER);
    Bytes blk(32, 0);
    put32(blk, 0, add_ranges(fr));
    put32(blk, 4, add_list(fc));
    put32(blk, 8, add_list(fv));
    put32(blk, 16, add_ranges(tr));
    put32(blk, 20, add_list(tc));
    put32(blk, 24, add_list(tv));
    t.insert(t.end(), blk.begin(), blk.end());
    for (uint16_t w : data) {
        t.push_back((uint8_t)w);
        t.push_back((uint8_t)(w >> 8));
    }
    return t;
}

int generate(const std::string &dir, const ucxgen_table &tb) {
    // UTF-32LE names the byte order, so iconv neither writes nor expects a byte order mark, which
    // decode would count as an extra value.
    Iconv cv{iconv_open("UTF-32LE", tb.iconv_name), iconv_open(tb.iconv_name, "UTF-32LE")};
    if (cv.dec == (iconv_t)-1 || cv.enc == (iconv_t)-1) {
        fprintf(stderr, "ucxgen: iconv does not know %s\n", tb.iconv_name);
        return 1;
    }
    Bytes t;
    try {
        switch (tb.type) {
        case 1:
        case 8:
            t = build_sbcs(tb, cv);
            break;
        case 2:
        case 4:
            t = build_dbcs(tb, cv);
            break;
        case 3:
            t = build_mbcs(tb, cv);
            break;
        default:
            t = build_gb18030(tb, cv);
            break;
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "ucxgen: %s: %s\n", tb.file, e.what());
        return 1;
    }
    iconv_close(cv.dec);
    iconv_close(cv.enc);
    // The table is written under a temporary name and renamed when complete, so a failed write
    // leaves an existing table as it was. fclose is part of the check because buffered data may
    // only reach the disk there.
    std::string path = dir + "/" + tb.file, tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (f == nullptr || fwrite(t.data(), 1, t.size(), f) != t.size() || fclose(f) != 0 ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "ucxgen: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: ucxgen OUTDIR [FILE ...]\n");
        return 2;
    }
    int rc = 0;
    // A table that fails does not stop the others; the exit status is 1 if at least one failed.
    for (const ucxgen_table &tb : ucxgen_tables) {
        bool wanted = argc == 2;
        for (int i = 2; i < argc; i++)
            wanted |= strcmp(argv[i], tb.file) == 0;
        if (wanted)
            rc |= generate(argv[1], tb);
    }
    return rc;
}
