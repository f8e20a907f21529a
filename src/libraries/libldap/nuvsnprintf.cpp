// The library's bounded string formatter. A call parses the whole format into directive records,
// numbers the arguments, fetches them in number order and renders twice: once counting only, so
// that a refused conversion leaves the buffer untouched, and once storing.
#include "nuvsnprintf.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// Turns a printf-style format and its variable arguments into text in a bounded buffer and reports
// the full length even when the text is cut. parse_format notes where a directive begins and ends
// inside the caller's format, so literal text is not copied and render takes it from the gaps
// between records. fetch_arguments stores the values by number, which lets both passes and
// repeated references read them again. Everything hangs on one NuvState in the frame of
// nuv_vsnprintf, which also frees the arrays that outgrew their local space.
enum {
    // The bit order matches the letters of flag_letters in render_float, from bit 0 for "-" to bit
    // 5 for "'", so a change here needs the same change there.
    NUV_F_LEFT = 0x01,  // -
    NUV_F_ZERO = 0x02,  // 0
    NUV_F_PLUS = 0x04,  // +
    NUV_F_SPACE = 0x08, // blank
    NUV_F_ALT = 0x10,   // #
    NUV_F_GROUP = 0x20, // '
};

// Conversion types of a directive.
enum NuvType {
    NUV_PERCENT,
    NUV_CHAR,
    NUV_WCHAR,
    NUV_STRING,
    NUV_WSTRING,
    NUV_SHORT,
    NUV_USHORT,
    NUV_INT,
    NUV_UINT,
    NUV_LONG,
    NUV_ULONG,
    NUV_LLONG,
    NUV_ULLONG,
    NUV_POINTER,
    NUV_DOUBLE,
    NUV_LDOUBLE,
};

// How an argument is fetched from the list.
enum NuvClass {
    // Has to stay 0: zero-filled argument records count as not yet claimed.
    NUV_C_NONE,
    NUV_C_INT, // int, unsigned, short, char, wint_t and the * widths and precisions
    NUV_C_LONG,
    NUV_C_LLONG,
    NUV_C_PTR,
    NUV_C_DOUBLE,
    NUV_C_LDOUBLE,
};

// Capacities of the arrays inside NuvState. An eleventh directive ("%%" counts as one) or an
// argument number of 10 moves the array concerned to the heap.
enum { NUV_LOCAL_DIRECTIVES = 10, NUV_LOCAL_ARGS = 9 };

// One record per "%" of the format. Its pointers lead into the caller's string, which must stay in
// place until rendering ends. A width or precision is held either as a literal or as an argument
// number, and render lets the argument replace the literal field.
struct NuvDirective {
    const char *nd_start; // the "%"
    const char *nd_end;   // just after the conversion letter
    int nd_type;          // NuvType
    char nd_conv;         // conversion letter
    unsigned nd_flags;
    int nd_arg;       // argument number of the value; 0 until numbered
    int nd_width;     // -1 when none
    int nd_width_arg; // 0 none, -1 "*" to be numbered, else the argument number
    int nd_prec;      // -1 when none
    int nd_prec_arg;  // as nd_width_arg
};

// na_class decides which union member fetch_arguments fills. render reads the member that fits the
// directive's type without looking at the class, so type_class and the cases in render must agree.
struct NuvArg {
    int na_class; // NuvClass
    union {
        int i;
        long l;
        long long ll;
        void *p;
        double d;
        long double ld;
    } na_value;
};

// ns_dirs and ns_args point at the local arrays until those are too small. A plain copy of the
// struct would still point into the original, and comparing the pointers with the local arrays is
// what tells whether there is a block to free.
struct NuvState {
    NuvDirective ns_local_dirs[NUV_LOCAL_DIRECTIVES];
    NuvDirective *ns_dirs;
    int ns_ndirs;
    int ns_capdirs;
    NuvArg ns_local_args[NUV_LOCAL_ARGS];
    NuvArg *ns_args; // indexed by argument number - 1
    int ns_nargs;
};

// The output being rendered: characters go to nb_buf while nb_len < nb_cap; nb_len counts all.
struct NuvOut {
    char *nb_buf;
    size_t nb_cap;
    size_t nb_len;
};

// Stores what fits but counts everything, so nb_len may run past nb_cap. With nb_cap 4 and nb_len
// 3, putting "abc" stores "a" and moves nb_len to 6. In the counting pass nb_cap is 0 and the null
// nb_buf is not touched.
static void out_put(NuvOut *out, const char *text, size_t n) {
    if (out->nb_len < out->nb_cap) {
        size_t room = out->nb_cap - out->nb_len;
        memcpy(out->nb_buf + out->nb_len, text, n < room ? n : room);
    }
    out->nb_len += n;
}

static void out_pad(NuvOut *out, char c, size_t n) {
    if (out->nb_len < out->nb_cap) {
        size_t room = out->nb_cap - out->nb_len;
        memset(out->nb_buf + out->nb_len, c, n < room ? n : room);
    }
    out->nb_len += n;
}

// Decimal digits at *p as an int; -1 when they overflow.
static int parse_number(const char **p) {
    // The wider type lets a value pass INT_MAX by one digit before the test catches it. On
    // overflow *p stays on the digit that went too far.
    long long n = 0;
    while (**p >= '0' && **p <= '9') {
        n = n * 10 + (**p - '0');
        if (n > INT_MAX)
            return -1;
        (*p)++;
    }
    return (int)n;
}

// A "*" width or precision at *p (already past the "*"): -1 for the next argument, the
// argument number for "*N$", 0 when malformed.
static int parse_star(const char **p) {
    // Digits after the "*" count only as an argument number: "*2$" gives 2 and "*d" gives -1,
    // while "*2d" and "*0$" give 0.
    if (**p < '0' || **p > '9')
        return -1;
    int n = parse_number(p);
    if (n <= 0 || **p != '$')
        return 0;
    (*p)++;
    return n;
}

// Appends a blank record with no width and no precision. The returned pointer holds only until the
// next call, because growing may move the array.
static NuvDirective *add_directive(NuvState *st) {
    if (st->ns_ndirs == st->ns_capdirs) {
        int cap = st->ns_capdirs + 10;
        NuvDirective *dirs;
        // The local array is not a heap block and cannot go to realloc, so the first growth, from
        // 10 to 20 records, allocates and copies.
        if (st->ns_dirs == st->ns_local_dirs) {
            dirs = (NuvDirective *)malloc(sizeof *dirs * (size_t)cap);
            if (dirs != nullptr)
                memcpy(dirs, st->ns_local_dirs, sizeof st->ns_local_dirs);
        } else {
            dirs = (NuvDirective *)realloc(st->ns_dirs, sizeof *dirs * (size_t)cap);
        }
        // ns_dirs still names the old array here, so nuv_vsnprintf can release it after the
        // failure.
        if (dirs == nullptr)
            return nullptr;
        st->ns_dirs = dirs;
        st->ns_capdirs = cap;
    }
    NuvDirective *d = &st->ns_dirs[st->ns_ndirs++];
    memset(d, 0, sizeof *d);
    d->nd_width = -1;
    d->nd_prec = -1;
    return d;
}

// The conversion type for a letter and length modifier ("h", "l", "ll", "L" or "q" as 'h', 'l',
// 'm', 'L', 'L'; 0 for none), or -1.
static int conversion_type(char conv, char length) {
    switch (conv) {
    case 'd':
    case 'i':
        return length == 'h'   ? NUV_SHORT
               : length == 'l' ? NUV_LONG
               : length != 0   ? NUV_LLONG
                               : NUV_INT;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        return length == 'h'   ? NUV_USHORT
               : length == 'l' ? NUV_ULONG
               : length != 0   ? NUV_ULLONG
                               : NUV_UINT;
    case 'c':
        return length == 'l' ? NUV_WCHAR : NUV_CHAR;
    case 'C':
        return NUV_WCHAR;
    case 's':
        return length == 'l' ? NUV_WSTRING : NUV_STRING;
    case 'S':
        return NUV_WSTRING;
    case 'p':
        return NUV_POINTER;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
        if (length == 'h' || length == 'l' || length == 'm')
            return -1;
        return length == 'L' ? NUV_LDOUBLE : NUV_DOUBLE;
    // An unlisted letter refuses the whole format. So does the terminating NUL when the text ends
    // inside a directive, as in "abc%", which keeps the parser from stepping past the end.
    default:
        return -1;
    }
}

// Parses one directive starting after its "%"; returns the position after it or null.
static const char *parse_directive(NuvDirective *d, const char *p) {
    // Digits here are an argument number or a width, and only a "$" behind them tells which.
    // "%2$d" sets nd_arg to 2; for "%12d" q is dropped and 12 is read again below as the width. A
    // leading 0 is left to the flag loop.
    if (*p >= '1' && *p <= '9') {
        const char *q = p;
        int n = parse_number(&q);
        if (*q == '$') {
            if (n <= 0)
                return nullptr;
            d->nd_arg = n;
            p = q + 1;
        }
    }
    for (;; p++) {
        unsigned flag = *p == '-'    ? NUV_F_LEFT
                        : *p == '0'  ? NUV_F_ZERO
                        : *p == '+'  ? NUV_F_PLUS
                        : *p == ' '  ? NUV_F_SPACE
                        : *p == '#'  ? NUV_F_ALT
                        : *p == '\'' ? NUV_F_GROUP
                                     : 0;
        if (flag == 0)
            break;
        d->nd_flags |= flag;
    }
    if (*p == '*') {
        p++;
        d->nd_width_arg = parse_star(&p);
        if (d->nd_width_arg == 0 || *p == '*')
            return nullptr;
    } else if (*p >= '0' && *p <= '9') {
        d->nd_width = parse_number(&p);
        if (d->nd_width < 0)
            return nullptr;
    }
    if (*p == '.') {
        p++;
        if (*p == '*') {
            p++;
            d->nd_prec_arg = parse_star(&p);
            if (d->nd_prec_arg == 0 || *p == '*')
                return nullptr;
        } else {
            // A dot without digits gives precision 0, which differs from the -1 of no precision.
            d->nd_prec = parse_number(&p);
            if (d->nd_prec < 0)
                return nullptr;
        }
    }
    char length = 0;
    if (*p == 'h') {
        length = 'h';
        p++;
    } else if (*p == 'l') {
        length = 'l';
        p++;
        if (*p == 'l') {
            length = 'm';
            p++;
        }
    } else if (*p == 'L' || *p == 'q') {
        length = 'L';
        p++;
    }
    int type = conversion_type(*p, length);
    if (type < 0)
        return nullptr;
    d->nd_type = type;
    d->nd_conv = *p;
    return p + 1;
}

static int parse_format(NuvState *st, const char *format) {
    for (const char *p = format; *p != '\0';) {
        if (*p != '%') {
            p++;
            continue;
        }
        NuvDirective *d = add_directive(st);
        if (d == nullptr)
            return -1;
        d->nd_start = p;
        // Only an adjacent pair is a percent sign. In "%5%" the second "%" reaches conversion_type
        // as a conversion letter and is refused.
        if (p[1] == '%') {
            d->nd_type = NUV_PERCENT;
            d->nd_conv = '%';
            p += 2;
        } else {
            p = parse_directive(d, p + 1);
            if (p == nullptr)
                return -1;
        }
        d->nd_end = p;
    }
    return 0;
}

static int type_class(int type) {
    switch (type) {
    case NUV_LONG:
    case NUV_ULONG:
        return NUV_C_LONG;
    case NUV_LLONG:
    case NUV_ULLONG:
        return NUV_C_LLONG;
    case NUV_STRING:
    case NUV_WSTRING:
    case NUV_POINTER:
        return NUV_C_PTR;
    case NUV_DOUBLE:
        return NUV_C_DOUBLE;
    case NUV_LDOUBLE:
        return NUV_C_LDOUBLE;
    // Characters and shorts are promoted to int when passed through "...", so they must be fetched
    // as int; render narrows them afterwards.
    default:
        return NUV_C_INT;
    }
}

// Gives an argument its fetch class; -1 when it is referred to as two kinds.
static int claim(NuvState *st, int number, int cls) {
    // One number may serve several directives of the same class: "%1$d %1$x" is accepted, "%1$d
    // %1$s" is refused, since va_arg can read an argument as one type only.
    NuvArg *a = &st->ns_args[number - 1];
    if (a->na_class != NUV_C_NONE && a->na_class != cls)
        return -1;
    a->na_class = cls;
    return 0;
}

// Numbers the "*" fields and the values, then fetches every argument in number order.
static int fetch_arguments(NuvState *st, va_list args) {
    // last is the number given out most recently, and a field without a number takes the next one,
    // even after an explicit number: "%2$d %1$d %d" uses arguments 2, 1 and 2.
    int last = 0, highest = 0, refs = 0;
    for (int i = 0; i < st->ns_ndirs; i++) {
        NuvDirective *d = &st->ns_dirs[i];
        if (d->nd_type == NUV_PERCENT)
            continue;
        // Width, precision, value is the order in which C passes them, so "%*.*f" is numbered 1,
        // 2, 3.
        int *fields[3] = {&d->nd_width_arg, &d->nd_prec_arg, &d->nd_arg};
        for (int f = 0; f < 3; f++) {
            int *n = fields[f];
            // For width and precision 0 means the field is absent; for the value it means not
            // numbered yet.
            if (*n == 0 && f < 2)
                continue;
            if (*n <= 0) {
                if (last == INT_MAX)
                    return -1;
                *n = last + 1;
            }
            last = *n;
            if (last > highest)
                highest = last;
            refs++;
        }
    }
    // Every number up to the highest must be referred to: more numbers than references cannot.
    if (highest > refs)
        return -1;
    // highest is now bounded by the number of references, so a lone "%900000000$d" is refused
    // before it can size the allocation below.
    st->ns_nargs = highest;
    if (highest > NUV_LOCAL_ARGS) {
        st->ns_args = (NuvArg *)calloc((size_t)highest, sizeof(NuvArg));
        if (st->ns_args == nullptr)
            return -1;
    }
    // All classes are settled before the first va_arg, because argument n can only be reached by
    // reading those before it with their right types.
    for (int i = 0; i < st->ns_ndirs; i++) {
        NuvDirective *d = &st->ns_dirs[i];
        if (d->nd_type == NUV_PERCENT)
            continue;
        if ((d->nd_width_arg > 0 && claim(st, d->nd_width_arg, NUV_C_INT) != 0) ||
            (d->nd_prec_arg > 0 && claim(st, d->nd_prec_arg, NUV_C_INT) != 0) ||
            claim(st, d->nd_arg, type_class(d->nd_type)) != 0)
            return -1;
    }
    for (int n = 0; n < highest; n++) {
        NuvArg *a = &st->ns_args[n];
        switch (a->na_class) {
        case NUV_C_INT:
            a->na_value.i = va_arg(args, int);
            break;
        case NUV_C_LONG:
            a->na_value.l = va_arg(args, long);
            break;
        case NUV_C_LLONG:
            a->na_value.ll = va_arg(args, long long);
            break;
        case NUV_C_PTR:
            a->na_value.p = va_arg(args, void *);
            break;
        case NUV_C_DOUBLE:
            a->na_value.d = va_arg(args, double);
            break;
        case NUV_C_LDOUBLE:
            a->na_value.ld = va_arg(args, long double);
            break;
        // "%1$d %1$d %3$d" passes the count check with three references for three numbers, yet
        // number 2 has no type and cannot be stepped over.
        default:
            return -1; // a number no directive refers to
        }
    }
    return 0;
}

// Pads a field of `len` characters to `width`, before (right-justified) or after it.
static void pad_before(NuvOut *out, unsigned flags, int width, size_t len) {
    // width > 0 is tested before the cast, which would turn the -1 of no width into a huge field.
    if (!(flags & NUV_F_LEFT) && width > 0 && (size_t)width > len)
        out_pad(out, ' ', (size_t)width - len);
}

static void pad_after(NuvOut *out, unsigned flags, int width, size_t len) {
    if ((flags & NUV_F_LEFT) && width > 0 && (size_t)width > len)
        out_pad(out, ' ', (size_t)width - len);
}

static void render_integer(NuvOut *out, const NuvDirective *d, unsigned flags, int width, int prec,
                           unsigned long long magnitude, int negative) {
    // Digits are collected lowest first and put out in reverse. A 64-bit value needs at most 22
    // octal digits; zeros from a precision or width are only counted in zeros and take no room
    // here.
    char digits[32];
    int ndigits = 0;
    int base = d->nd_conv == 'o'                                             ? 8
               : d->nd_conv == 'x' || d->nd_conv == 'X' || d->nd_conv == 'p' ? 16
                                                                             : 10;
    const char *alphabet = d->nd_conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned long long v = magnitude; v != 0; v /= (unsigned)base)
        digits[ndigits++] = alphabet[v % (unsigned)base];
    // The loop above makes no digit for 0. Without a precision one "0" is added; with one, the
    // zeros come from the count, so "%.2d" gives "00" and "%.0d" gives nothing.
    if (prec < 0 && magnitude == 0)
        digits[ndigits++] = '0';
    int zeros = prec > ndigits ? prec - ndigits : 0;
    // "%#o" of 8 turns "10" into "010". A plain 0 already starts with a zero and gets no second
    // one, while "%#.0o" of 0 has no digits and gets its single "0" here.
    if ((flags & NUV_F_ALT) && base == 8 && zeros == 0 &&
        (ndigits == 0 || digits[ndigits - 1] != '0'))
        zeros = 1; // the first digit must be a zero
    char prefix[2];
    size_t nprefix = 0;
    int is_signed = d->nd_conv == 'd' || d->nd_conv == 'i';
    if (is_signed && negative)
        prefix[nprefix++] = '-';
    else if (is_signed && (flags & NUV_F_PLUS))
        prefix[nprefix++] = '+';
    else if (is_signed && (flags & NUV_F_SPACE))
        prefix[nprefix++] = ' ';
    else if (base == 16 && (flags & NUV_F_ALT) && magnitude != 0) {
        prefix[nprefix++] = '0';
        prefix[nprefix++] = d->nd_conv == 'X' ? 'X' : 'x';
    }
    size_t len = nprefix + (size_t)zeros + (size_t)ndigits;
    // The fill goes between sign and digits: "%06d" of -42 has len 3, so zeros becomes 3 and the
    // result is "-00042". An explicit precision switches this off and leaves blanks to pad_before.
    if ((flags & NUV_F_ZERO) && prec < 0 && width > 0 && (size_t)width > len) {
        zeros += (int)((size_t)width - len);
        len = (size_t)width;
    }
    pad_before(out, flags, width, len);
    out_put(out, prefix, nprefix);
    out_pad(out, '0', (size_t)zeros);
    for (int i = ndigits - 1; i >= 0; i--)
        out_put(out, &digits[i], 1);
    pad_after(out, flags, width, len);
}

// The bytes of a string that a precision lets through without cutting a character in half.
static size_t string_length(const char *s, int prec) {
    if (prec < 0)
        return strlen(s);
    // Reading stops after prec bytes, so a string with a precision needs no terminator within
    // them. If it ends sooner, it fits whole and no character can be cut.
    size_t limit = strnlen(s, (size_t)prec);
    if (limit < (size_t)prec)
        return limit;
    mbstate_t state;
    memset(&state, 0, sizeof state);
    size_t n = 0;
    while (n < limit) {
        size_t c = mbrlen(s + n, limit - n, &state);
        // With precision 3 and two 2-byte characters, the first moves n to 2 and the second finds
        // only one byte left, so the result is 2.
        if (c == (size_t)-2)
            break; // the character goes on beyond the precision
        if (c == (size_t)-1) {
            // The conversion state is undefined after an error and has to be reset before the next
            // mbrlen.
            memset(&state, 0, sizeof state);
            c = 1; // not a character of the locale: a byte of its own
        }
        n += c;
    }
    return n;
}

// A wide string converted one character at a time, at most prec bytes (all when prec < 0).
// -1 when a character cannot be converted.
static int render_wide_string(NuvOut *out, const wchar_t *ws, unsigned flags, int width, int prec) {
    char mb[MB_LEN_MAX];
    mbstate_t state;
    size_t len = 0;
    // First the length, so that the padding can go before.
    memset(&state, 0, sizeof state);
    // A null pointer skips both loops and comes out as an empty, still padded field.
    for (const wchar_t *w = ws; w != nullptr && *w != L'\0'; w++) {
        if (prec >= 0 && len >= (size_t)prec)
            break;
        size_t c = wcrtomb(mb, *w, &state);
        if (c == (size_t)-1)
            return -1;
        // prec counts bytes of the result, not wide characters, so a character that would cross it
        // is left out whole.
        if (prec >= 0 && len + c > (size_t)prec)
            break;
        len += c;
    }
    pad_before(out, flags, width, len);
    memset(&state, 0, sizeof state);
    size_t done = 0;
    // This pass repeats the same conversions from the same initial state, so done lands exactly on
    // len and errors need no second test.
    for (const wchar_t *w = ws; w != nullptr && done < len; w++) {
        size_t c = wcrtomb(mb, *w, &state);
        out_put(out, mb, c);
        done += c;
    }
    pad_after(out, flags, width, len);
    return 0;
}

// Floating-point conversions go to the platform formatter with the same flags and numbers; it
// writes straight into the space that is left (its NUL lands inside the buffer at worst on the
// last byte, which receives the final NUL anyway).
static int render_float(NuvOut *out, const NuvDirective *d, const NuvArg *a, unsigned flags,
                        int width, int prec) {
    static const char flag_letters[] = "-0+ #'";
    char conversion[16];
    size_t n = 0;
    // Width and precision travel as "*" arguments, so the text stays short: "%", six flags, "*.*",
    // "L", the letter and the NUL make 13 of the 16 bytes.
    conversion[n++] = '%';
    for (int bit = 0; bit < 6; bit++)
        if (flags & (1u << bit))
            conversion[n++] = flag_letters[bit];
    conversion[n++] = '*';
    conversion[n++] = '.';
    conversion[n++] = '*';
    if (d->nd_type == NUV_LDOUBLE)
        conversion[n++] = 'L';
    conversion[n++] = d->nd_conv;
    conversion[n] = '\0';
    size_t room = out->nb_len < out->nb_cap ? out->nb_cap - out->nb_len : 0;
    char *dst = room > 0 ? out->nb_buf + out->nb_len : nullptr;
    // room leaves out the byte reserved for the final NUL, which snprintf may use, hence the 1.
    // With size 0 and a null dst it only reports the length.
    size_t dst_size = room > 0 ? room + 1 : 0;
    // A -1 passed for "*" would mean left-justified with width 1, so no width becomes 0. prec may
    // stay -1, as a negative precision counts as none.
    int field = width < 0 ? 0 : width;
    int len;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (d->nd_type == NUV_LDOUBLE)
        len = snprintf(dst, dst_size, conversion, field, prec, a->na_value.ld);
    else
        len = snprintf(dst, dst_size, conversion, field, prec, a->na_value.d);
#pragma GCC diagnostic pop
    if (len < 0)
        return -1;
    // snprintf returns the uncut length, so nb_len keeps counting everything as out_put does.
    out->nb_len += (size_t)len;
    return 0;
}

// Runs once per pass over the same fetched values and leaves the state unchanged, so the second
// pass yields what the first one measured.
static int render(const NuvState *st, const char *format, NuvOut *out) {
    const char *literal = format;
    for (int i = 0; i < st->ns_ndirs; i++) {
        const NuvDirective *d = &st->ns_dirs[i];
        out_put(out, literal, (size_t)(d->nd_start - literal));
        literal = d->nd_end;
        if (d->nd_type == NUV_PERCENT) {
            out_put(out, "%", 1);
            continue;
        }
        unsigned flags = d->nd_flags;
        int width = d->nd_width;
        if (d->nd_width_arg > 0) {
            width = st->ns_args[d->nd_width_arg - 1].na_value.i;
            // A negative width argument means "-" plus its absolute value: -5 gives a
            // left-justified field of 5. INT_MIN has no positive counterpart in int and is
            // refused.
            if (width < 0) {
                if (width == INT_MIN)
                    return -1;
                flags |= NUV_F_LEFT;
                width = -width;
            }
        }
        int prec = d->nd_prec;
        if (d->nd_prec_arg > 0) {
            prec = st->ns_args[d->nd_prec_arg - 1].na_value.i;
            if (prec < 0)
                prec = -1;
        }
        // "-" overrides "0". This has to follow the width argument, which may just have set
        // NUV_F_LEFT.
        if (flags & NUV_F_LEFT)
            flags &= ~(unsigned)NUV_F_ZERO;
        const NuvArg *a = &st->ns_args[d->nd_arg - 1];
        switch (d->nd_type) {
        case NUV_CHAR: {
            char c = (char)(unsigned char)a->na_value.i;
            pad_before(out, flags, width, 1);
            out_put(out, &c, 1);
            pad_after(out, flags, width, 1);
            break;
        }
        case NUV_WCHAR: {
            wchar_t ws[2] = {(wchar_t)(wint_t)a->na_value.i, L'\0'};
            char mb[MB_LEN_MAX];
            mbstate_t state;
            memset(&state, 0, sizeof state);
            size_t c = wcrtomb(mb, ws[0], &state);
            if (c == (size_t)-1)
                return -1;
            pad_before(out, flags, width, c);
            out_put(out, mb, c);
            pad_after(out, flags, width, c);
            break;
        }
        case NUV_STRING: {
            const char *s = a->na_value.p != nullptr ? (const char *)a->na_value.p : "";
            size_t len = string_length(s, prec);
            pad_before(out, flags, width, len);
            out_put(out, s, len);
            pad_after(out, flags, width, len);
            break;
        }
        case NUV_WSTRING:
            if (render_wide_string(out, (const wchar_t *)a->na_value.p, flags, width, prec) != 0)
                return -1;
            break;
        case NUV_SHORT:
        case NUV_INT:
        case NUV_LONG:
        case NUV_LLONG: {
            // The h types are cut back to 16 bits here: 70000 under "%hd" prints 4464.
            long long v = d->nd_type == NUV_SHORT  ? (short)a->na_value.i
                          : d->nd_type == NUV_INT  ? a->na_value.i
                          : d->nd_type == NUV_LONG ? a->na_value.l
                                                   : a->na_value.ll;
            // Negating in unsigned arithmetic also works for the lowest long long, whose absolute
            // value does not fit the signed type.
            unsigned long long magnitude =
                v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
            render_integer(out, d, flags, width, prec, magnitude, v < 0);
            break;
        }
        case NUV_USHORT:
        case NUV_UINT:
        case NUV_ULONG:
        case NUV_ULLONG: {
            unsigned long long v = d->nd_type == NUV_USHORT  ? (unsigned short)a->na_value.i
                                   : d->nd_type == NUV_UINT  ? (unsigned)a->na_value.i
                                   : d->nd_type == NUV_ULONG ? (unsigned long)a->na_value.l
                                                             : (unsigned long long)a->na_value.ll;
            render_integer(out, d, flags, width, prec, v, 0);
            break;
        }
        case NUV_POINTER: {
            // Pointers print as "%#x" with zero fill: 0x1f in a width of 8 gives "0x00001f". A
            // null pointer prints as "0", since the prefix is left out for 0. The zero flag was
            // just added back, so "-" has to clear it again.
            unsigned pflags = flags | NUV_F_ALT | NUV_F_ZERO;
            if (pflags & NUV_F_LEFT)
                pflags &= ~(unsigned)NUV_F_ZERO;
            render_integer(out, d, pflags, width, prec, (uintptr_t)a->na_value.p, 0);
            break;
        }
        default:
            if (render_float(out, d, a, flags, width, prec) != 0)
                return -1;
            break;
        }
    }
    out_put(out, literal, strlen(literal));
    // The result is returned as an int, so a longer text is refused, already in the counting pass.
    return out->nb_len > (size_t)INT_MAX ? -1 : 0;
}

int nuv_vsnprintf(char *buffer, int size, const char *format, va_list args) {
    if (format == nullptr)
        return -1;
    NuvState st;
    st.ns_dirs = st.ns_local_dirs;
    st.ns_ndirs = 0;
    st.ns_capdirs = NUV_LOCAL_DIRECTIVES;
    memset(st.ns_local_args, 0, sizeof st.ns_local_args);
    st.ns_args = st.ns_local_args;
    st.ns_nargs = 0;
    int rc = -1;
    va_list copy;
    // Reading from a copy leaves the caller's args where they were; the copy needs its own va_end
    // on every path, hence the single exit at done.
    va_copy(copy, args);
    if (parse_format(&st, format) != 0 || fetch_arguments(&st, copy) != 0)
        goto done;
    {
        // The enclosing braces keep count out of scope at done, because a goto may not jump over
        // its initialization.
        NuvOut count = {nullptr, 0, 0};
        if (render(&st, format, &count) != 0)
            goto done;
        if (buffer != nullptr && size > 0) {
            // One byte is held back for the NUL. With size 5 and the text "123456", "1234" and a
            // NUL are stored and 6 is returned.
            NuvOut out = {buffer, (size_t)size - 1, 0};
            render(&st, format, &out);
            buffer[out.nb_len < out.nb_cap ? out.nb_len : out.nb_cap] = '\0';
        }
        rc = (int)count.nb_len;
    }
done:
    va_end(copy);
    if (st.ns_dirs != st.ns_local_dirs)
        free(st.ns_dirs);
    if (st.ns_args != st.ns_local_args)
        free(st.ns_args);
    return rc;
}

int nuv_snprintf(char *buffer, int size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = nuv_vsnprintf(buffer, size, format, args);
    va_end(args);
    return rc;
}
