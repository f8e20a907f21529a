// LDIF output of korvldapsearch (RFC 2849): values as SAFE-STRINGs or base64, lines folded at a
// chosen width, comments with every line commented, values written to files (-t). Text is
// gathered in the writer's buffer and written with one call per record, so that an entry costs
// one write however many values it has.
#ifndef KORVLDAPSEARCH_LDIF_H
#define KORVLDAPSEARCH_LDIF_H

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base64.h"

struct LdifWriter {
    FILE *out = stdout;
    size_t wrap = 78;  // folding width of values in columns (comments: one more); 0: none
    std::string store; // the records built and not yet written: the first `used` octets (the
                       // string's own size is the room, grown by ldif_room)
    size_t used = 0;
    int value_files = 0; // 1: values that need base64 go to files (-t); 2: every value (-tt)
    std::string file_dir = "/tmp"; // where -t writes its files (-T)
    std::string file_prefix;       // URL prefix of those files (-F; empty: "file://" + dir)
};

// Room for n more octets at the end of the buffered records: where to write them (they count
// as written at once; ldif_unput gives back what was not used).
inline char *ldif_room(LdifWriter &w, size_t n) {
    if (w.used + n > w.store.size())
        w.store.resize(w.used + n > 2 * w.store.size() ? w.used + n + 4096 : 2 * w.store.size());
    char *at = &w.store[w.used];
    w.used += n;
    return at;
}
inline void ldif_append(LdifWriter &w, const char *p, size_t n) {
    memcpy(ldif_room(w, n), p, n);
}
// The buffered records as a string, the buffer emptied (-S keeps each entry so).
std::string ldif_take(LdifWriter &w);

// 1 when the value must be written in base64: not a SAFE-STRING, holding a control character
// or DEL, or ending with a blank. Scans eight octets at a time.
bool ldif_needs_base64(const char *value, size_t len);
// Whether every value of the attribute is written in base64 whatever it holds, as ldapsearch
// writes them: userPassword (by name or OID) and any description with the option ";binary".
bool ldif_always_base64(std::string_view name);
// "name: value", "name:: base64" (always_base64: for any value but the empty one) or, with -t,
// "name:< file://path" for a value written to a fresh file. Returns 0, or -1 when the file
// could not be written (the reason is on stderr).
int ldif_put_value(LdifWriter &w, std::string_view name, const char *value, size_t len,
                   bool always_base64 = false);
// "name: text" or "name:: base64", never to a file (the DN, the user-friendly name).
void ldif_put_inline(LdifWriter &w, const char *name, const std::string &text);
// "# text", one comment line per line of text ("#" for an empty one).
void ldif_put_comment(LdifWriter &w, const char *text);
// A line, folded at the writer's width, and its line end.
void ldif_put_line(LdifWriter &w, const std::string &text);
// A line as it stands (it supplies no line end).
void ldif_put_raw(LdifWriter &w, const std::string &text);
// Writes the buffered record and empties the buffer.
void ldif_flush(LdifWriter &w);

#endif
