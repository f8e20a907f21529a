// Path building, argument splitting and time-out arithmetic used by configuration reading,
// plug-ins and the waits of result retrieval.
#include "ldap_utils.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug.h"
#include "ldap_int.h"
#include "nuvsnprintf.h"

// The result points into the caller's own string, so nothing is allocated and it must not be
// released on its own. A path ending in the separator gives an empty string.
char *ldap_strip_to_basename(char *path, char separator) {
    if (path == nullptr)
        return nullptr;
    char *last = strrchr(path, separator);
    return last != nullptr ? last + 1 : nullptr;
}

// A new string of exactly the size the formatted text needs; null when memory runs out.
static char *format_new(const char *format, ...) {
    va_list args, again;
    va_start(args, format);
    // Measuring uses up args, so the second pass that writes the text needs its own copy, taken
    // before the first pass starts.
    va_copy(again, args);
    int length = nuv_vsnprintf(nullptr, 0, format, args);
    va_end(args);
    char *text = length >= 0 ? (char *)malloc((size_t)length + 1) : nullptr;
    if (text != nullptr)
        nuv_vsnprintf(text, length + 1, format, again);
    va_end(again);
    return text;
}

char *ldap_change_extension(const char *path, char separator, const char *ending) {
    if (path == nullptr || ending == nullptr)
        return nullptr;
    if (separator == '\0')
        return format_new("%s%s", path, ending);
    // The input is const, so the cut is made in a private copy. With '.' and "bak",
    // "/etc/ldap.conf" becomes "/etc/ldap.bak", and a path without a separator simply gains
    // ".bak".
    char *stem = strdup(path);
    if (stem == nullptr)
        return nullptr;
    char *last = strrchr(stem, separator);
    if (last != nullptr)
        *last = '\0';
    char *result = format_new("%s%c%s", stem, separator, ending);
    free(stem);
    return result;
}

char *ldap_construct_fullpath(const char *directory, const char *const *components,
                              const char *file) {
    if (directory == nullptr)
        return nullptr;
    // The 1 here is for the terminator; each later part adds one for its slash. "/etc", "ldap" and
    // "a.conf" need 5 + 5 + 7 = 17 bytes. The copying below must add exactly the parts counted
    // here, as strcat checks no bounds.
    size_t size = strlen(directory) + 1;
    for (const char *const *c = components; c != nullptr && *c != nullptr; c++)
        size += 1 + strlen(*c);
    if (file != nullptr)
        size += 1 + strlen(file);
    char *path = (char *)calloc(1, size);
    if (path == nullptr)
        return nullptr;
    strcpy(path, directory);
    for (const char *const *c = components; c != nullptr && *c != nullptr; c++) {
        strcat(path, "/");
        strcat(path, *c);
    }
    if (file != nullptr) {
        strcat(path, "/");
        strcat(path, file);
    }
    return path;
}

int ldap_file_exists(const char *path) {
    if (path == nullptr)
        return 0;
    // Existence is tested by opening for reading, so a file this process may not read also counts
    // as absent.
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return 0;
    fclose(f);
    return 1;
}

int ldap_isspace(int c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Unlike ldap_isspace, a carriage return is no break here and stays part of its word.
static int is_word_break(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

int ldap_convert_to_arg(const char *string, int max, int *count, char **args) {
    *count = 0;
    args[0] = nullptr;
    if (string == nullptr)
        return 1;
    while (is_word_break(*string))
        string++;
    // The copy starts with the first word, so args[0] is the block to release.
    char *copy = strdup(string);
    if (copy == nullptr)
        return LDAP_NO_MEMORY;
    int n = 0;
    char *p = copy;
    while (*p != '\0' && n < max) {
        args[n++] = p;
        while (*p != '\0' && !is_word_break(*p))
            p++;
        // Stepping past the break only when there is one keeps p from running beyond the end of
        // the copy.
        if (*p != '\0')
            *p++ = '\0';
        while (is_word_break(*p))
            p++;
    }
    // Words beyond max are dropped: "-a b c" with max 2 gives "-a" and "b".
    args[n] = nullptr;
    *count = n;
    // Without words args[0] is null, so the caller has no pointer through which to release the
    // copy.
    if (n == 0)
        free(copy);
    return LDAP_SUCCESS;
}

int ldap_gettime(struct timeval *now) {
    return gettimeofday(now, nullptr);
}

int timeval_subtract(struct timeval *result, struct timeval *x, struct timeval *y) {
    // Borrows whole seconds from y without changing the time it stands for. For 5.200000 -
    // 3.900000, y becomes 4 s and -100000 us, giving 1 s and 300000 us.
    if (x->tv_usec < y->tv_usec) {
        long nsec = (y->tv_usec - x->tv_usec) / 1000000 + 1;
        y->tv_usec -= 1000000 * nsec;
        y->tv_sec += nsec;
    }
    if (x->tv_usec - y->tv_usec > 1000000) {
        long nsec = (x->tv_usec - y->tv_usec) / 1000000;
        y->tv_usec += 1000000 * nsec;
        y->tv_sec -= nsec;
    }
    result->tv_sec = x->tv_sec - y->tv_sec;
    result->tv_usec = x->tv_usec - y->tv_usec;
    // The borrow leaves no negative microseconds, so seconds alone carry the sign: 1.0 - 1.5 gives
    // -1 s plus 500000 us, and 1.
    return x->tv_sec < y->tv_sec;
}

int timed_out(struct timeval *start, struct timeval *left) {
    struct timeval now, since = *start, elapsed, remaining;
    ldap_gettime(&now);
    // The subtraction may rewrite its third argument, hence the copy of *start. If the clock was
    // set back, neither *start nor *left changes and the wait goes on.
    if (timeval_subtract(&elapsed, &now, &since)) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "Error - gettimeofday() system call returned an incorrect value. The current "
                   "time (%ld.%06ld) is less than the start time (%ld.%06ld)\n",
                   (long)now.tv_sec, (long)now.tv_usec, (long)start->tv_sec, (long)start->tv_usec);
        return 0;
    }
    *start = now;
    int used_up = timeval_subtract(&remaining, left, &elapsed);
    *left = remaining;
    return used_up;
}

void ldap_deadline_set(struct LDAPDeadline *d, const struct timeval *timeout) {
    d->dl_set = timeout != nullptr;
    if (!d->dl_set)
        return;
    clock_gettime(CLOCK_MONOTONIC, &d->dl_at);
    long usec = timeout->tv_usec > 0 ? (long)timeout->tv_usec : 0;
    // Negative parts count as zero, and excess microseconds carry over: 2 s and 1500000 us add 3 s
    // here and 500000000 ns below.
    d->dl_at.tv_sec += (timeout->tv_sec > 0 ? timeout->tv_sec : 0) + usec / 1000000;
    d->dl_at.tv_nsec += (usec % 1000000) * 1000;
    // Both nanosecond parts are below one second, so a single carry is enough.
    if (d->dl_at.tv_nsec >= 1000000000L) {
        d->dl_at.tv_sec++;
        d->dl_at.tv_nsec -= 1000000000L;
    }
}

struct timeval *ldap_deadline_left(const struct LDAPDeadline *d, struct timeval *left) {
    if (!d->dl_set)
        return nullptr;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // One signed count of nanoseconds needs no borrowing between the fields, and a passed deadline
    // shows up simply as a negative number.
    long long ns =
        (long long)(d->dl_at.tv_sec - now.tv_sec) * 1000000000LL + (d->dl_at.tv_nsec - now.tv_nsec);
    if (ns < 0)
        ns = 0;
    left->tv_sec = (time_t)(ns / 1000000000LL);
    // Rounds down, so less than a microsecond left reads as zero and ldap_deadline_passed reports
    // the deadline as passed.
    left->tv_usec = (suseconds_t)((ns % 1000000000LL) / 1000);
    return left;
}

int ldap_deadline_passed(const struct LDAPDeadline *d) {
    struct timeval left;
    // The null check comes first because left is not filled in when there is no limit.
    return ldap_deadline_left(d, &left) != nullptr && left.tv_sec == 0 && left.tv_usec == 0;
}

char *ldap_locate_config_file(void) {
    char *dir = ldap_getenv("ZUNLDAP_CONF");
    if (dir == nullptr)
        return nullptr;
    char *path = format_new("%s%c%s", dir, '/', "zunldap.conf");
    // Null covers an unset variable, a file that cannot be opened and a lack of memory alike;
    // callers cannot tell them apart.
    if (path != nullptr && !ldap_file_exists(path)) {
        free(path);
        path = nullptr;
    }
    free(dir);
    return path;
}
