// The trace facility and locked access to the process environment.
// One process-wide trace stream, filtered by a level mask, with an optional timestamp and the
// calling thread's number on each line. The environment is read and changed only under the two
// environment locks so that library threads never see it half-changed and address resolution
// never runs while it changes.
#include "debug.h"
#include "ldap_clientosutils.h"
#include "nuvsnprintf.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Trace output goes through PrintDebug and PrintDebugVa, which drop a line unless a stream is open
// and the tag's mask shares a bit with ldap_debug, then build the prefix and write under
// debug_mutex. PrintDebugDump shares the stream and mutex but tests no level, so its callers must
// filter. The stream and level come from the environment once, through debug_once, and the
// explicit setters run that step first so that their choice lasts. The environment functions work
// under their own mutexes and trace through PrintDebug, while the trace code reads its settings
// with env_copy, which traces nothing and so cannot recurse.
std::atomic<int> ldap_debug{0};

// Masks of the trace tags, indexed by the tag's nn field minus one.
static constexpr unsigned levelmap[19] = {
    0x0001, 0x0002, 0x0004, 0x0008, 0x0009, 0x0010, 0x0020, 0x0040, 0x0080, 0x0100,
    0x0200, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000, 0x9000, 0xFFFF,
};

// Null means no trace is written. It is loaded without a lock only as a quick test; code that
// writes must load it again under debug_mutex, because another thread may close the stream in
// between.
static std::atomic<FILE *> debug_fp{nullptr};
static char *debug_file_string; // (debug_mutex)
static std::atomic<int> timeFlag{1};
// Set only after timestamp_format has been stored, so a thread that sees 1 here also sees a format
// that was really read.
static std::atomic<int> timestamp_format_read{0};
static std::atomic<int> timestamp_format{6};
// Guards the stream's opening, closing and writing. It is not recursive, so nothing that runs
// while it is held may call PrintDebug or a function that traces.
static pthread_mutex_t debug_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t debug_once = PTHREAD_ONCE_INIT;

// The two environment locks are reader/writer locks. The first: reads of the environment
// shared, changes exclusive. The second: address look-ups shared (the resolver reads
// RES_OPTIONS, LOCALDOMAIN and HOSTALIASES), changes exclusive. Readers are preferred, so that a
// change waiting for a look-up that hangs on a silent name server does not hold up the
// look-ups and reads that come after it.
static pthread_rwlock_t env_mutex;
static pthread_rwlock_t env_mutex2;
static pthread_once_t env_once = PTHREAD_ONCE_INIT;
static pthread_once_t env_once2 = PTHREAD_ONCE_INIT;
// Makes each path-list update one step; taken before the environment locks.
static pthread_mutex_t change_env_mutex = PTHREAD_MUTEX_INITIALIZER;

// The buffer a trace line's timestamp is formatted into: large enough for the audit format with
// "DST" and a two-digit hour offset (35 characters).
enum { TRACE_STAMP_SIZE = 48 };

// The kernel's number of the calling thread. Not cached: a forked child would inherit the cache.
static int trace_thread_id(void) {
    return (int)syscall(SYS_gettid);
}

// ---- environment --------------------------------------------------------------------------

static void init_rwlock(pthread_rwlock_t *lock) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
    pthread_rwlock_init(lock, &attr);
    pthread_rwlockattr_destroy(&attr);
}

static void init_env_mutex(void) {
    init_rwlock(&env_mutex);
}

static void init_env_mutex2(void) {
    init_rwlock(&env_mutex2);
}

int lock_syscall_mutex(void) {
    pthread_once(&env_once, init_env_mutex);
    int rc = pthread_rwlock_rdlock(&env_mutex);
    if (rc != 0 && LDAP_TRACE_ON())
        PrintDebug(LDAP_TRC_ERROR, "lock_syscall_mutex: Failed to lock. errno=%d\n", rc);
    return rc;
}

int unlock_syscall_mutex(void) {
    pthread_once(&env_once, init_env_mutex);
    int rc = pthread_rwlock_unlock(&env_mutex);
    if (rc != 0 && LDAP_TRACE_ON())
        PrintDebug(LDAP_TRC_ERROR, "unlock_syscall_mutex: Failed to lock. errno=%d\n", rc);
    return rc;
}

int lock_syscall_mutex2(void) {
    pthread_once(&env_once2, init_env_mutex2);
    int rc = pthread_rwlock_rdlock(&env_mutex2);
    if (rc != 0 && LDAP_TRACE_ON())
        PrintDebug(LDAP_TRC_ERROR, "lock_syscall_mutex2: Failed to lock. errno=%d\n", rc);
    return rc;
}

int unlock_syscall_mutex2(void) {
    pthread_once(&env_once2, init_env_mutex2);
    int rc = pthread_rwlock_unlock(&env_mutex2);
    if (rc != 0 && LDAP_TRACE_ON())
        PrintDebug(LDAP_TRC_ERROR, "unlock_syscall_mutex2: Failed to lock. errno=%d\n", rc);
    return rc;
}

// Takes both environment locks exclusively for a change: the second first, so that while the
// change waits for look-ups to end nothing holds the first and reads go on; then it waits for
// the look-ups whose callers gave up on them, which still run in the resolver's threads. 0, or
// the lock call's error (traced as its shared sibling's).
static int lock_env_for_change(void) {
    pthread_once(&env_once2, init_env_mutex2);
    int rc = pthread_rwlock_wrlock(&env_mutex2);
    if (rc != 0) {
        if (LDAP_TRACE_ON())
            PrintDebug(LDAP_TRC_ERROR, "lock_syscall_mutex2: Failed to lock. errno=%d\n", rc);
        return rc;
    }
    nuv_getaddrinfo_drain();
    pthread_once(&env_once, init_env_mutex);
    rc = pthread_rwlock_wrlock(&env_mutex);
    if (rc != 0) {
        if (LDAP_TRACE_ON())
            PrintDebug(LDAP_TRC_ERROR, "lock_syscall_mutex: Failed to lock. errno=%d\n", rc);
        pthread_rwlock_unlock(&env_mutex2);
    }
    return rc;
}

static void unlock_env_for_change(void) {
    unlock_syscall_mutex();
    unlock_syscall_mutex2();
}

// Reads a variable under the first environment lock without writing any trace line, so the
// trace facility itself can use it. *state: 0 unset, 1 copied, -1 copy or lock failed.
static char *env_copy(const char *name, int *state) {
    *state = 0;
    pthread_once(&env_once, init_env_mutex);
    if (pthread_rwlock_rdlock(&env_mutex) != 0) {
        *state = -1;
        return nullptr;
    }
    char *copy = nullptr;
    const char *value = getenv(name);
    if (value != nullptr) {
        copy = strdup(value);
        *state = copy != nullptr ? 1 : -1;
    }
    pthread_rwlock_unlock(&env_mutex);
    return copy;
}

// Returns the space a copy of the value needs, including the terminating zero: 4 for "abc", 1 for
// a variable set to the empty string. 0 stands for unset, a null or empty name, or a failed lock.
int ldap_chkenv(const char *name) {
    if (name == nullptr || *name == '\0') {
        if (LDAP_TRACE_ON())
            PrintDebug(LDAP_TRC_ERROR, "ldap_chkenv: varname == %s\n",
                       name == nullptr ? "NULL" : "\"\"");
        return 0;
    }
    int result = 0;
    if (lock_syscall_mutex() == 0) {
        const char *value = getenv(name);
        if (value != nullptr)
            result = (int)strlen(value) + 1;
        // Released before the trace line below: the first timestamped line reads its format
        // through env_copy, which takes this same non-recursive mutex and would block forever.
        unlock_syscall_mutex();
    }
    if (LDAP_TRACE_ON())
        PrintDebug(LDAP_TRC_API, "ldap_chkenv: environment variable \"%s\" %s\n", name,
                   result != 0 ? "is set" : "is NOT set");
    return result;
}

// ldap_getenv with the outcome in *state: 0 unset, 1 copied, -1 the copy or the lock failed.
static char *getenv_traced(const char *name, int *state) {
    *state = 0;
    if (name == nullptr || *name == '\0') {
        if (LDAP_TRACE_ON())
            PrintDebug(LDAP_TRC_ERROR, "ldap_getenv: varname == %s\n",
                       name == nullptr ? "NULL" : "\"\"");
        return nullptr;
    }
    char *copy = nullptr;
    if (lock_syscall_mutex() != 0) {
        *state = -1;
        return nullptr;
    }
    const char *value = getenv(name);
    if (value != nullptr) {
        copy = strdup(value);
        *state = copy != nullptr ? 1 : -1;
    }
    unlock_syscall_mutex();
    if (LDAP_TRACE_ON()) {
        // After the unlock, value may only be compared with null, not read; it tells a failed copy
        // apart from an unset variable. The text that is traced comes from the private copy.
        if (value != nullptr && copy == nullptr)
            PrintDebug(LDAP_TRC_ERROR, "Error - ldap_getenv: strdup failed for %s value\n", name);
        PrintDebug(LDAP_TRC_API, "ldap_getenv: %s=%s\n", name, copy != nullptr ? copy : "NULL");
    }
    return copy;
}

// The caller frees the result. Null covers an unset variable, a bad name and a failed lock or copy
// alike; code that must tell these apart uses getenv_traced and its state.
char *ldap_getenv(const char *name) {
    int state;
    return getenv_traced(name, &state);
}

int ldap_putenv(char *assignment) {
    if (assignment == nullptr || *assignment == '\0') {
        if (LDAP_TRACE_ON())
            PrintDebug(LDAP_TRC_ERROR, "Error - ldap_putenv: invalid input\n");
        return 0;
    }
    if (lock_env_for_change() != 0) {
        if (LDAP_TRACE_ON())
            PrintDebug(LDAP_TRC_ERROR, "Error - ldap_putenv: lock failed\n");
        return 0;
    }
    int rc = putenv(assignment);
    int saved_errno = errno;
    unlock_env_for_change();
    if (LDAP_TRACE_ON()) {
        if (rc == 0)
            PrintDebug(LDAP_TRC_API, "ldap_putenv: %s\n", assignment);
        else
            PrintDebug(LDAP_TRC_ERROR, "Error - ldap_putenv: putenv failed for %s, errno=%d\n",
                       assignment, saved_errno);
    }
    return rc;
}

// Works in place and keeps the length, so "c:\lib" becomes "C:/LIB". Comparing two normalized
// paths therefore ignores case and the kind of slash.
void ldap_normalize_path(char *path) {
    if (path == nullptr)
        return;
    for (; *path != '\0'; path++) {
        if (*path == '\\')
            *path = '/';
        else
            *path = (char)toupper((unsigned char)*path);
    }
}

// Returns 1 when the element is a whole member of the list, 0 when it is not, and 90 when memory
// ran out, so callers must not treat every nonzero result as found. The separator is compared with
// the normalized list, so it must be a character that normalizing leaves alone, such as ':' or
// ';'.
int ldap_path_is_found(int separator, const char *list, const char *element) {
    if (list == nullptr || element == nullptr || *element == '\0')
        return 0;
    char *l = strdup(list);
    char *e = strdup(element);
    int found = 0;
    if (l == nullptr || e == nullptr) {
        found = 90;
        goto done;
    }
    ldap_normalize_path(l);
    ldap_normalize_path(e);
    {
        // These variables sit in a block of their own because C++ forbids the goto above to jump
        // over initialized variables that are still in scope at the label.
        size_t len = strlen(e);
        // A match counts only with a boundary on both sides, and the search goes on one character
        // after a rejected one. With "/opt/lib" in "/opt/lib64:/opt/lib", the first hit is
        // followed by '6' and rejected; the second stands between ':' and the end and is accepted.
        for (char *p = strstr(l, e); p != nullptr; p = strstr(p + 1, e)) {
            char after = p[len];
            int ends = after == '\0' || after == (char)separator || isspace((unsigned char)after);
            int starts = p == l || p[-1] == (char)separator;
            if (ends && starts) {
                found = 1;
                break;
            }
        }
    }
done:
    // Either pointer may be null here when one strdup failed; free ignores null.
    free(l);
    free(e);
    return found;
}

// Adds value to a list variable unless it is already a member: after the present contents when
// append is 1, before them for any other number. Returns 0 when added or already there, 89 for bad
// arguments or a failed putenv, and 90 when memory or the environment lock failed.
int ldap_change_env_var(int append, const char *name, int separator, const char *value) {
    if (LDAP_TRACE_ON())
        PrintDebug(LDAP_TRC_API, "ldap_change_env_var: env=%s\n", name != nullptr ? name : "NULL");
    if (name == nullptr || *name == '\0' || value == nullptr || *value == '\0')
        return 89;
    // Read, test and update as one step: two threads adding elements (concurrent ldap_init calls
    // do) must not lose one another's update.
    pthread_mutex_lock(&change_env_mutex);
    int state;
    char *current = getenv_traced(name, &state);
    char *assignment = nullptr;
    int rc = 0;
    if (state < 0) {
        rc = 90; // the current value is unknown: changing it could lose it
        goto done;
    }
    if (current != nullptr && *current != '\0') {
        int found = ldap_path_is_found(separator, current, value);
        if (found != 0) {
            // Already present leaves the variable untouched and counts as success; a comparison
            // that ran out of memory is reported, since adding blindly could create a duplicate.
            rc = found == 1 ? 0 : 90;
            goto done;
        }
    }
    {
        // The extra 8 octets cover '=', the separator and the terminating zero. For name "PATH",
        // current "/a" and value "/b" this gives 2 + 4 + 2 + 8 = 16, while "PATH=/a:/b" with its
        // zero needs 11.
        size_t size = (current != nullptr ? strlen(current) : 0) + strlen(name) + strlen(value) + 8;
        assignment = (char *)malloc(size);
        if (assignment == nullptr) {
            rc = 90;
            goto done;
        }
        // An empty variable is treated like an unset one, so that the list does not begin or end
        // with a stray separator.
        if (current == nullptr || *current == '\0')
            nuv_snprintf(assignment, (int)size, "%s=%s", name, value);
        else if (append == 1)
            nuv_snprintf(assignment, (int)size, "%s=%s%c%s", name, current, separator, value);
        else
            nuv_snprintf(assignment, (int)size, "%s=%s%c%s", name, value, separator, current);
    }
    // Once putenv has accepted the string, the environment refers to it, so it is not freed on
    // that path.
    if (ldap_putenv(assignment) != 0) {
        // putenv did not keep the string
        free(assignment);
        rc = 89;
    }
done:
    pthread_mutex_unlock(&change_env_mutex);
    free(current);
    return rc;
}

// ---- trace state --------------------------------------------------------------------------

// Closes the stream; debug_mutex is held.
static void debug_file_close_locked(void) {
    // stdout and stderr are only borrowed, so they are never closed here; a stream from fopen is.
    // Storing null last turns tracing off until a new stream is opened.
    FILE *fp = debug_fp.load();
    free(debug_file_string);
    debug_file_string = nullptr;
    if (fp != nullptr && fp != stdout && fp != stderr)
        fclose(fp);
    debug_fp.store(nullptr);
}

// Opens the named stream; debug_mutex is held. 0, or the system error number.
static int debug_file_open_locked(const char *name) {
    FILE *fp;
    if (strcmp(name, "stdout") == 0)
        fp = stdout;
    else if (strcmp(name, "stderr") == 0)
        fp = stderr;
    else
        fp = fopen(name, "a");
    if (fp == nullptr)
        return errno != 0 ? errno : 22;
    debug_file_string = strdup(name);
    debug_fp.store(fp);
    return 0;
}

// Runs inside pthread_once, so it must not call setDebugFileName or write_ldap_debug: both enter
// debug_once again and would block. That is why it uses the _locked helper and SetDebugFromString
// directly.
static void debug_init_once(void) {
    int state;
    char *file = env_copy("LDAP_DEBUG_FILE", &state);
    pthread_mutex_lock(&debug_mutex);
    // If the named file cannot be opened, debug_fp stays null and no trace is written until
    // setDebugFileName succeeds.
    debug_file_open_locked(file != nullptr ? file : "stderr");
    pthread_mutex_unlock(&debug_mutex);
    free(file);
    char *level = env_copy("LDAP_DEBUG", &state);
    if (level != nullptr && SetDebugFromString(level) != 0)
        ldap_debug.store(0);
    free(level);
}

// The stream and level are set up on the first call only, but LDAP_DEBUG_TIME is looked at on each
// call. Only the exact text "FALSE" turns timestamps off, and a later call with another value does
// not turn them on again.
void InitDebug(void) {
    pthread_once(&debug_once, debug_init_once);
    int state;
    char *time_text = env_copy("LDAP_DEBUG_TIME", &state);
    if (time_text != nullptr && strcmp(time_text, "FALSE") == 0)
        timeFlag.store(0);
    free(time_text);
}

// debug_once stays spent, so a later InitDebug does not reopen the stream; setDebugFileName does.
void ldap_debug_file_close(void) {
    pthread_mutex_lock(&debug_mutex);
    debug_file_close_locked();
    pthread_mutex_unlock(&debug_mutex);
}

int setDebugFileName(const char *name) {
    // An explicit choice must not be replaced by a later first InitDebug.
    pthread_once(&debug_once, debug_init_once);
    pthread_mutex_lock(&debug_mutex);
    // The old stream is closed before the new name is tried. A null, empty or unopenable name
    // therefore returns an error number and leaves tracing without a stream.
    debug_file_close_locked();
    int rc = name == nullptr || *name == '\0' ? 22 : debug_file_open_locked(name);
    pthread_mutex_unlock(&debug_mutex);
    return rc;
}

void write_ldap_debug(int level) {
    // An explicit level must not be replaced by "LDAP_DEBUG" on a later first InitDebug.
    pthread_once(&debug_once, debug_init_once);
    ldap_debug.store(level);
}

int read_ldap_debug(void) {
    return ldap_debug.load();
}

int isnumstring(const char *text) {
    if (text == nullptr || *text == '\0')
        return 0;
    if (*text == '-')
        text++;
    else if (text[0] == '0' && text[1] == 'x')
        text += 2;
    for (; *text != '\0'; text++)
        if (!isdigit((unsigned char)*text))
            return 0;
    return 1;
}

int SetDebugFromString(const char *text) {
    if (!isnumstring(text))
        return -1;
    ldap_debug.store((int)strtol(text, nullptr, 10));
    return 0;
}

// ---- timestamps ---------------------------------------------------------------------------

int GetTimestampFormat(int force) {
    if (!force && timestamp_format_read.load())
        return timestamp_format.load();
    int state;
    char *value = env_copy("WEMO_TIMESTAMP_FORMAT", &state);
    int format = 6;
    if (value != nullptr) {
        if (strcasecmp(value, "Legacy") == 0)
            format = 0;
        else if (strcasecmp(value, "Default") == 0)
            format = 1;
        else if (strcasecmp(value, "Epoch") == 0)
            format = 2;
        else if (strcasecmp(value, "GT") == 0 || strncasecmp(value, "General", 7) == 0)
            format = 3;
        else if (strcasecmp(value, "UTC") == 0)
            format = 4;
        else if (strcasecmp(value, "Audit") == 0)
            format = 5;
    }
    free(value);
    timestamp_format.store(format);
    timestamp_format_read.store(1);
    return format;
}

// Minutes east of UTC, from the local and UTC broken-down forms of one instant.
static int utc_offset_minutes(const struct tm *local, const struct tm *utc) {
    // Moves the UTC hour onto the local date, testing year, then month, then day, since the two
    // dates are at most one day apart. Local 02:10 against 20:40 UTC the day before gives hour 20
    // - 24 = -4, and (2 + 4) * 60 + (10 - 40) = 330 minutes, or +5:30.
    int utc_hour = utc->tm_hour;
    if (local->tm_year != utc->tm_year)
        utc_hour -= 24 * (local->tm_year - utc->tm_year);
    else if (local->tm_mon != utc->tm_mon)
        utc_hour -= 24 * (local->tm_mon - utc->tm_mon);
    else if (local->tm_mday != utc->tm_mday)
        utc_hour -= 24 * (local->tm_mday - utc->tm_mday);
    return (local->tm_hour - utc_hour) * 60 + (local->tm_min - utc->tm_min);
}

// Writes the local time in the given strftime layout, the microseconds, the offset from UTC and,
// when with_dst is set and daylight saving time is in effect, "DST". 0 on failure, 2 when "DST"
// was due, else 1.
static int local_stamp(struct timeval *tv, unsigned size, char *buffer, const char *layout,
                       int with_dst) {
    time_t secs = tv->tv_sec;
    struct tm local, utc;
    if (localtime_r(&secs, &local) == nullptr || gmtime_r(&secs, &utc) == nullptr)
        return 0;
    // strftime returns 0 when the text does not fit and then leaves the buffer's contents
    // undefined, so this must end the call before anything is appended.
    size_t n = strftime(buffer, size, layout, &local);
    if (n == 0)
        return 0;
    int offset = utc_offset_minutes(&local, &utc);
    int magnitude = offset < 0 ? -offset : offset;
    // The sign is written apart from the hours so that offsets under one hour keep theirs.
    snprintf(buffer + n, size - n, "%06lu%c%d:%02d%s", (unsigned long)tv->tv_usec,
             offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60,
             with_dst && local.tm_isdst > 0 ? "DST" : "");
    return with_dst && local.tm_isdst > 0 ? 2 : 1;
}

int LocalTimestampToBuffer(struct timeval *time, unsigned size, char *buffer) {
    // The longest result has 20 characters of date and time, 6 of microseconds and 6 of offset
    // such as "+10:00", which with the terminating zero makes 33.
    if (time == nullptr || buffer == nullptr || size <= 32)
        return 0;
    // The 32 is a fixed success value and not the length written: with a one-digit hour offset
    // such as "+2:00" the text has 31 characters. Use strlen to find the end.
    return local_stamp(time, size, buffer, "%Y-%m-%dT%H:%M:%S.", 0) ? 32 : 0;
}

int AuditTimestampToBuffer(struct timeval *time, unsigned size, char *buffer) {
    if (time == nullptr || buffer == nullptr || size <= 32)
        return 0;
    // The result tells whether "DST" was due, 32 if so and 29 if not; like the local form's, it is
    // no count of the characters written.
    switch (local_stamp(time, size, buffer, "%Y-%m-%d-%H:%M:%S.", 1)) {
    case 0:
        return 0;
    case 2:
        return 32;
    default:
        return 29;
    }
}

// A UTC time in the given strftime layout followed by the microseconds and "Z".
static int utc_stamp(struct timeval *tv, unsigned size, char *buffer, const char *layout) {
    time_t secs = tv->tv_sec;
    struct tm utc;
    if (gmtime_r(&secs, &utc) == nullptr)
        return 0;
    size_t n = strftime(buffer, size, layout, &utc);
    if (n == 0)
        return 0;
    snprintf(buffer + n, size - n, "%06luZ", (unsigned long)tv->tv_usec);
    return 1;
}

int UTCTimestampToBuffer(struct timeval *time, unsigned size, char *buffer) {
    // 20 characters of date and time, 6 of microseconds and "Z" make 27, so at least 28 octets are
    // needed.
    if (time == nullptr || buffer == nullptr || size <= 27)
        return 0;
    return utc_stamp(time, size, buffer, "%Y-%m-%dT%H:%M:%S.") ? 27 : 0;
}

int GeneralizedTimestampToBuffer(struct timeval *time, unsigned size, char *buffer) {
    // Without the separators the layout takes 15 characters, plus 6 and "Z" for 22, so at least 23
    // octets are needed.
    if (time == nullptr || buffer == nullptr || size <= 22)
        return 0;
    return utc_stamp(time, size, buffer, "%Y%m%d%H%M%S.") ? 22 : 0;
}

int EpochTimestampToBuffer(struct timeval *time, unsigned size, char *buffer) {
    // Ten digits of seconds, the point and six of microseconds make 17, so at least 18 octets are
    // needed.
    if (time == nullptr || buffer == nullptr || size <= 17)
        return 0;
    snprintf(buffer, size, "%010lu.%06lu", (unsigned long)time->tv_sec,
             (unsigned long)time->tv_usec);
    return 17;
}

// With a null buffer the result is allocated and the caller frees it; otherwise the caller's
// buffer comes back. A failed format gives null only in the allocated case, so a caller passing
// its own buffer cannot learn of the failure from the result.
char *WEMO_TimeStamp(int format, struct timeval *time, char *buffer, int size) {
    // These are the smallest sizes the formatters accept. When size is below 1 and a buffer is
    // given, that buffer must be at least this large.
    if (size < 1)
        size = format == 2 ? 18 : format == 3 ? 23 : format == 4 ? 28 : 33;
    char *allocated = nullptr;
    if (buffer == nullptr) {
        buffer = allocated = (char *)calloc(1, (size_t)size);
        if (buffer == nullptr)
            return nullptr;
    }
    struct timeval now;
    // A time whose seconds are 0 is taken as not given and replaced by the present time, even if
    // its microseconds are set.
    if (time == nullptr || time->tv_sec == 0) {
        gettimeofday(&now, nullptr);
        time = &now;
    }
    int n;
    switch (format) {
    case 2:
        n = EpochTimestampToBuffer(time, (unsigned)size, buffer);
        break;
    case 3:
        n = GeneralizedTimestampToBuffer(time, (unsigned)size, buffer);
        break;
    case 4:
        n = UTCTimestampToBuffer(time, (unsigned)size, buffer);
        break;
    case 5:
        n = AuditTimestampToBuffer(time, (unsigned)size, buffer);
        break;
    default:
        n = LocalTimestampToBuffer(time, (unsigned)size, buffer);
        break;
    }
    if (n == 0 && allocated != nullptr) {
        free(allocated);
        return nullptr;
    }
    return buffer;
}

// The buffer must hold 33 octets, all of which are cleared first, so a failed conversion leaves an
// empty string. The day of the year counts from 0 and the time is UTC: 1 February, 04:05:06 gives
// "031:04:05:06".
void getTimeStamp(char *buffer) {
    memset(buffer, 0, 33);
    time_t now = time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc) == nullptr)
        return;
    snprintf(buffer, 33, "%.3d:%.2d:%.2d:%.2d", utc.tm_yday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// ---- trace lines --------------------------------------------------------------------------

static int tag_enabled(unsigned tag) {
    // The tag's bits 16 to 23 choose the mask, counted from 1. A tag with 5 there uses
    // levelmap[4], 0x0009, and is written when the level has either bit 0x0001 or bit 0x0008;
    // numbers outside 1 to 19 are never written.
    unsigned index = (tag >> 16) & 0xFF;
    if (index < 1 || index > 19)
        return 0;
    return (levelmap[index - 1] & (unsigned)ldap_debug.load()) != 0;
}

// args may be null, and the format is then written as it stands, with no '%' interpreted.
// Otherwise vfprintf uses up the caller's list, so the caller may only end it afterwards.
void PrintDebugVa(unsigned tag, const char *format, va_list *args) {
    if (format == nullptr || debug_fp.load() == nullptr || !tag_enabled(tag))
        return;
    char stamp[TRACE_STAMP_SIZE];
    stamp[0] = '\0';
    int with_time = timeFlag.load();
    if (with_time) {
        // Read before debug_mutex is taken: the first read goes to the environment lock.
        int number = GetTimestampFormat(0);
        // Format 0 has its own writer. 1 is passed on as 6, and both end in the local layout of
        // WEMO_TimeStamp.
        if (number == 0)
            getTimeStamp(stamp);
        else if (WEMO_TimeStamp(number == 1 ? 6 : number, nullptr, stamp, sizeof stamp) == nullptr)
            stamp[0] = '\0';
    }
    int tid = trace_thread_id();
    pthread_mutex_lock(&debug_mutex);
    // Loaded again under the mutex, because the stream seen by the test at the top may have been
    // closed since.
    FILE *fp = debug_fp.load();
    if (fp != nullptr) {
        // Formats of up to five characters, such as "%s\n", get no timestamp or thread number, so
        // a line can be continued in pieces.
        if (strlen(format) > 5) {
            if (with_time)
                fprintf(fp, "%s ", stamp);
            fprintf(fp, "T%d ", tid);
        }
        if (args != nullptr)
            vfprintf(fp, format, *args);
        else
            fputs(format, fp);
        // Flushed while the mutex is held, so that the line has left the process's buffer even if
        // the process dies right afterwards.
        fflush(fp);
    }
    pthread_mutex_unlock(&debug_mutex);
}

void PrintDebug(unsigned tag, const char *format, ...) {
    // Tested here as well, so that a disabled trace costs no argument handling; PrintDebugVa
    // repeats the test because it can be called directly.
    if (debug_fp.load() == nullptr || !tag_enabled(tag))
        return;
    va_list args;
    va_start(args, format);
    PrintDebugVa(tag, format, &args);
    va_end(args);
}

// ---- hexadecimal dump ---------------------------------------------------------------------

enum { DUMP_WIDTH = 59 };

static void dump_line(FILE *fp, int tid, const char *line) {
    fprintf(fp, "T%d:\t%s\n", tid, line);
    fflush(fp);
}

// Lays out an empty row: offset in columns 1 to 4, hexadecimal in 6 to 40, characters in 42 to 57,
// with bars between them. Each row starts from this, so a short last row is padded with spaces.
static void dump_frame(char *line) {
    memset(line, ' ', DUMP_WIDTH);
    line[DUMP_WIDTH] = '\0';
    line[0] = line[5] = line[41] = line[58] = '|';
}

// Copies without the terminating zero, so the rest of the row survives. There is no bounds check:
// column plus text length must stay below DUMP_WIDTH.
static void dump_put(char *line, int column, const char *text) {
    memcpy(line + column, text, strlen(text));
}

void PrintDebugDump(const unsigned char *data, unsigned length, const char *title) {
    if (debug_fp.load() == nullptr)
        return;
    static const char hex[] = "0123456789ABCDEF";
    char border[DUMP_WIDTH + 1];
    char line[DUMP_WIDTH + 1];
    char field[16];
    memset(border, '-', DUMP_WIDTH);
    border[0] = border[DUMP_WIDTH - 1] = '+';
    border[DUMP_WIDTH] = '\0';
    int tid = trace_thread_id();

    // Held until the whole table is written, so that lines from other threads cannot fall between
    // its rows.
    pthread_mutex_lock(&debug_mutex);
    FILE *fp = debug_fp.load();
    if (fp == nullptr)
        goto done;
    if (title != nullptr && *title != '\0') {
        // The title is cut to the 57 columns between the bars and centred: for 3 characters, (57 -
        // 3) / 2 = 27 spaces come first and the text starts at column 28.
        size_t len = strlen(title);
        if (len > 57)
            len = 57;
        memset(line, ' ', DUMP_WIDTH);
        line[DUMP_WIDTH] = '\0';
        line[0] = line[58] = '|';
        memcpy(line + 1 + (57 - len) / 2, title, len);
        dump_line(fp, tid, border);
        dump_line(fp, tid, line);
    }
    dump_line(fp, tid, border);
    dump_frame(line);
    dump_put(line, 1, "OSet");
    // Only the low 32 bits of the address are shown, which is what the eight digits have room for.
    snprintf(field, sizeof field, "%08X", (unsigned)(uintptr_t)data);
    dump_put(line, 7, "Address = ");
    dump_put(line, 17, field);
    snprintf(field, sizeof field, "%04X", length & 0xFFFF);
    dump_put(line, 27, "Length = ");
    dump_put(line, 36, field);
    dump_put(line, 47, "ASCII");
    dump_line(fp, tid, line);
    dump_line(fp, tid, border);
    {
        int count = (int16_t)(length & 0xFFFF);
        if (data == nullptr)
            count = 0;
        for (int offset = 0; offset < count; offset += 16) {
            dump_frame(line);
            snprintf(field, sizeof field, "%04X", offset & 0xFFFF);
            dump_put(line, 1, field);
            for (int i = 0; i < 16 && offset + i < count; i++) {
                unsigned char byte = data[offset + i];
                // Four octets form a group of eight digits and a space, hence the 9. Octet 5 goes
                // to 6 + 1 * 9 + 1 * 2 = 17, and octet 15 to 6 + 27 + 6 = 39, so its second digit
                // ends just before the bar at 41.
                int column = 6 + (i / 4) * 9 + (i % 4) * 2;
                line[column] = hex[byte >> 4];
                line[column + 1] = hex[byte & 0x0F];
                // Octets outside 32 to 126, and '^' too, appear as '.', so control characters
                // cannot upset the table.
                line[42 + i] = byte >= 32 && byte <= 126 && byte != '^' ? (char)byte : '.';
            }
            dump_line(fp, tid, line);
        }
        if (count > 0)
            dump_line(fp, tid, border);
    }
done:
    pthread_mutex_unlock(&debug_mutex);
}
