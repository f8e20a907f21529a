// Locale and local code page for string translation, and the table of character-set names a
// host selects its code page by. The code page is stored already mapped to the name the
// converters open; ldap_xlate reopens its converters when the reset flags say it changed.
#include "ldap_charset.h"

#include "debug.h"
#include "ldap-iconv.h"
#include "ldap_int.h"
#include "ldap_load.h"
#include "ldap_lock.h"
#include "ldap_options.h"
#include "uls.h"

#include <atomic>
#include <errno.h>
#include <locale.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

// Holds the process-wide locale and code page as heap strings that are replaced by atomic
// exchange, the old one being freed. The setters take xlate_mutex and work through the _direct
// forms, which expect it to be held already; set_locale_mutex is the inner lock, around setlocale
// and the system code-set query. Setting a locale goes on to pick a default code page, and a
// charset name is turned into a code page through two parallel tables. Each pass through the
// code-page setter raises the reset flags.
static const char ldap_src[] = "src/libraries/libldap/ldap_charset";

// Written under xlate_mutex; atomic so that the "is set" tests may read them without it.
static std::atomic<char *> ldap_global_locale{nullptr};
static std::atomic<char *> ldap_global_codepage{nullptr};

// One flag per direction of conversion. They are raised together here and never lowered in this
// code.
int flag_LocalToUtf8 = 0;
int flag_Utf8ToLocal = 0;
int flag_LocalToUnicode = 0;
int flag_UnicodeToLocal = 0;
// Counts passes through the setter, so a change can be noticed by comparing counts even after a
// flag has been lowered.
unsigned ldap_codepage_changes = 0;

static pthread_mutex_t set_locale_mutex;
static pthread_once_t locale_mutex_once = PTHREAD_ONCE_INIT;
// A pthread_once routine cannot return a value, so the result of the mutex initialisation is kept
// here for each later lock attempt.
static int locale_mutex_rc = 0;

static void initLocaleMutex(void) {
    locale_mutex_rc = ldap_mutex_init_traced(&set_locale_mutex, ldap_src, __LINE__);
}

// The caller's line is passed in, so lock traces name the place of use instead of this helper.
static int lock_set_locale(int line) {
    pthread_once(&locale_mutex_once, initLocaleMutex);
    if (locale_mutex_rc != 0)
        return -1;
    return ldap_mutex_lock_traced(&set_locale_mutex, ldap_src, line);
}

static void unlock_set_locale(int line) {
    ldap_mutex_unlock_traced(&set_locale_mutex, ldap_src, line);
}

// The character-set names a host may pass and the code page each selects, row by row.
enum { CHARSET_ROWS = 33 };
// Matched by index with charset_codepages, so an entry has to be added at the same row of both
// tables: "KSC" and "949" are both row 30. The width of 12 just holds "ISO-8859-15" and its zero.
static constexpr char charset_names[CHARSET_ROWS][12] = {
    "ISO-8859-1", "ISO-8859-2",  "ISO-8859-5", "ISO-8859-6", "ISO-8859-7", "ISO-8859-8",
    "ISO-8859-9", "ISO-8859-15", "ZUN437",     "ZUN850",     "ZUN852",     "ZUN857",
    "ZUN862",     "ZUN864",      "ZUN866",     "ZUN869",     "TIS-620",    "ZUN1250",
    "ZUN1251",    "ZUN1253",     "ZUN1254",    "ZUN1255",    "ZUN1256",    "EUC-JP",
    "EUC-KR",     "EUC-CN",      "EUC-TW",     "Shift-JIS",  "GBK",        "Big5",
    "KSC",        "GB18030",     "ZUN-1252"};
static constexpr char charset_codepages[CHARSET_ROWS][11] = {
    "ISO88591",  "ISO88592", "ISO88595", "ISO88596", "ISO88597", "ISO88598", "ISO88599",
    "ISO885915", "437",      "850",      "852",      "857",      "862",      "864",
    "866",       "869",      "TIS620",   "1250",     "1251",     "1253",     "1254",
    "1255",      "1256",     "EUCJP",    "EUCKR",    "EUCCN",    "EUCTW",    "SJIS",
    "GBK",       "BIG5",     "949",      "GB18030",  "1252"};

int ldap_is_locale_set(void) {
    return ldap_global_locale.load(std::memory_order_acquire) != nullptr;
}

int ldap_is_codepage_set(void) {
    return ldap_global_codepage.load(std::memory_order_acquire) != nullptr;
}

// The option reads the other way round: a value of 0 means translation is on and gives 1. A null
// handle or a failed query counts as off.
int ldap_is_xlate_mode_set(LDAP *ld) {
    int value = 1;
    if (ld == nullptr || ldap_get_option(ld, LDAP_OPT_UTF8_XLATE, &value) != 0)
        return 0;
    return value == 0;
}

char *ldap_get_locale(void) {
    if (lock_set_locale(__LINE__) != 0)
        return nullptr;
    const char *name = setlocale(LC_CTYPE, nullptr);
    // Copied under the lock because a later setlocale may overwrite the string it returned. The
    // copy is the caller's to free.
    char *copy = name != nullptr ? strdup(name) : nullptr;
    unlock_set_locale(__LINE__);
    return copy;
}

int ldap_default_ucxdir(void) {
    if (ldap_chkenv("UCXDIR") != 0)
        return 0;
    char *home = ldap_getenv("NUV_LDAP_HOME");
    char *found = home == nullptr ? ldap_installed_dir(LDAP_PART_UCX, "aliases") : nullptr;
    const char *dir = home != nullptr ? home : found != nullptr ? found : LDAP_INSTALL_DIR;
    int rc = ldap_change_env_var(1, "UCXDIR", ':', dir);
    free(found);
    free(home);
    return rc;
}

// With xlate_mutex held: 0 when the local code page converts (UTF-8 needs no table), else 82
// after a trace naming the code page and the table directory that was searched.
static int check_codepage_table(const char *fn) {
    ldap_default_ucxdir();
    const char *cp = ldap_global_codepage.load(std::memory_order_acquire);
    if (cp == nullptr)
        return LDAP_LOCAL_ERROR;
    LdapIconv *cd = ldap_iconv_open("UTF-8", cp);
    if (cd == nullptr)
        return LDAP_NO_MEMORY;
    int found = cd->li_cs != nullptr;
    ldap_iconv_close(cd);
    if (found)
        return 0;
    if (LDAP_TRACE_ON()) {
        char *dir = ldap_getenv("UCXDIR");
        PrintDebug(LDAP_TRC_ERROR, "%s: no code-set table for %s in %s\n", fn, cp,
                   dir != nullptr ? dir : "(UCXDIR not set)");
        free(dir);
    }
    return LDAP_LOCAL_ERROR;
}

int ldap_check_xlate_tables(void) {
    ldap_lock_xlate_mutex();
    int rc = 0;
    if (!ldap_is_locale_set() &&
        (ldap_set_locale_direct("") != 0 || ldap_set_iconv_local_codepage_direct(nullptr) != 0))
        rc = LDAP_LOCAL_ERROR;
    if (rc == 0)
        rc = check_codepage_table("ldap_set_option(224)");
    ldap_unlock_xlate_mutex();
    return rc;
}

// Maps a code-page name to the one the converters open; the result is a heap string, or null
// without memory. Comparisons are case-sensitive, so "BIG5" becomes "zh_TW-big5" but "Big5" is
// passed through unchanged.
char *ldap_get_iconv_compliant_codepage(const char *name) {
    if (name == nullptr || *name == '\0') {
        LDAP_TRACE(LDAP_TRC_XLATE,
                   "ldap_get_iconv_compliant_codepage: no codepage given, using ISO8859-1\n");
        name = "ISO8859-1";
    }
    // Drops the "ISO" prefix: "ISO88591" becomes "88591", and the default "ISO8859-1" becomes
    // "8859-1".
    if (strncmp(name, "ISO8859", 7) == 0)
        return strdup(name + 3);
    if (strcmp(name, "cns11643") == 0)
        return strdup("zh_TW-euc");
    if (strcmp(name, "BIG5") == 0)
        return strdup("zh_TW-big5");
    return strdup(name);
}

// Freed through exchange, so no reader can load the pointer after it has been released; with
// nothing stored, free gets null and does nothing.
static void drop_codepage(void) {
    free(ldap_global_codepage.exchange(nullptr, std::memory_order_acq_rel));
}

static void set_reset_flags(void) {
    flag_LocalToUtf8 = flag_Utf8ToLocal = flag_LocalToUnicode = flag_UnicodeToLocal = 1;
    ldap_codepage_changes++;
}

int ldap_set_locale_direct(const char *name) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_set_locale: locale = %s\n", name != nullptr ? name : "NULL");
    // LOCPATH stays the host's: set, the C library would no longer read its locale archive,
    // where most systems keep their locales, for the host and the library alike.
    if (lock_set_locale(__LINE__) != 0)
        return LDAP_MUTEX_ERROR;
    errno = 0;
    const char *set = setlocale(LC_ALL, name);
    if (set == nullptr) {
        LDAP_TRACE(LDAP_TRC_API,
                   "ldap_set_locale: setlocale returned error,             errno = %d\n", errno);
        unlock_set_locale(__LINE__);
        return LDAP_LOCAL_ERROR;
    }
    char *copy = strdup(set);
    unlock_set_locale(__LINE__);
    if (copy == nullptr)
        return LDAP_NO_MEMORY;
    free(ldap_global_locale.exchange(copy, std::memory_order_acq_rel));
    if (name == nullptr || *name != '\0')
        drop_codepage();
    return ldap_set_iconv_local_codepage_direct(nullptr);
}

int ldap_set_locale(const char *name) {
    ldap_lock_xlate_mutex();
    int rc = ldap_set_locale_direct(name);
    ldap_unlock_xlate_mutex();
    return rc;
}

// Stores the mapped form of name as the code page: 0, or 90.
static int store_codepage(const char *name) {
    char *mapped = ldap_get_iconv_compliant_codepage(name);
    if (mapped == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_set_iconv_local_codepage: no memory for the codepage\n");
        return LDAP_NO_MEMORY;
    }
    // The exchange comes after the mapping succeeded, so lack of memory does not discard what is
    // stored at this point.
    free(ldap_global_codepage.exchange(mapped, std::memory_order_acq_rel));
    return 0;
}

int ldap_set_iconv_local_codepage_direct(const char *name) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_set_iconv_local_codepage: codepage = %s\n",
               name != nullptr ? name : "NULL");
    int rc = 0;
    char *work = nullptr;
    if (name != nullptr) {
        if ((work = strdup(name)) == nullptr) {
            rc = LDAP_NO_MEMORY;
            goto done;
        }
        if (ldap_is_codepage_set()) {
            if (*work == '\0') {
                LDAP_TRACE(LDAP_TRC_API, "ldap_set_iconv_local_codepage: Error:                   "
                                         "Empty codepage string\n");
                rc = LDAP_PARAM_ERROR;
                goto done;
            }
            drop_codepage();
        }
        rc = store_codepage(work);
    } else {
        const char *source = "LDAP_CODEPAGE";
        work = ldap_getenv("LDAP_CODEPAGE");
        if (work == nullptr) {
            source = "the system code set";
            work = ldap_nl_langinfo();
        }
        if (work == nullptr) {
            rc = LDAP_PARAM_ERROR;
            goto done;
        }
        LDAP_TRACE(LDAP_TRC_API, "ldap_set_iconv_local_codepage: %s from %s\n", work, source);
        if (!ldap_is_codepage_set())
            rc = store_codepage(work);
    }
done:
    set_reset_flags();
    free(work);
    return rc;
}

int ldap_set_iconv_local_codepage(const char *name) {
    ldap_lock_xlate_mutex();
    int rc = ldap_set_iconv_local_codepage_direct(name);
    ldap_unlock_xlate_mutex();
    return rc;
}

char *ldap_get_iconv_local_codepage(void) {
    ldap_lock_xlate_mutex();
    const char *cp = ldap_global_codepage.load(std::memory_order_acquire);
    char *copy = cp != nullptr ? strdup(cp) : nullptr;
    ldap_unlock_xlate_mutex();
    return copy;
}

// Gives the stored string itself, not a copy. The next setter frees it, so the pointer may be used
// only while xlate_mutex is held.
const char *ldap_iconv_local_codepage_direct(void) {
    return ldap_global_codepage.load(std::memory_order_acquire);
}

const char *ldap_locale_direct(void) {
    return ldap_global_locale.load(std::memory_order_acquire);
}

char *ldap_nl_langinfo(void) {
    // Room for 32 characters and the closing zero, with the same 33 passed to the query below.
    char *name = (char *)calloc(33, 1);
    if (name == nullptr)
        return nullptr;
    if (lock_set_locale(__LINE__) != 0) {
        free(name);
        return nullptr;
    }
    int rc = ucx_os_cs_name(name, 33);
    unlock_set_locale(__LINE__);
    // An empty name counts as failure, so callers see either a usable string or null.
    if (rc != 0 || *name == '\0') {
        free(name);
        return nullptr;
    }
    return name;
}

int ldap_set_iconv_local_charset(const char *charset) {
    if (charset == nullptr)
        return LDAP_PARAM_ERROR;
    LDAP_TRACE(LDAP_TRC_API, "ldap_set_iconv_local_charset : charset = %s\n", charset);
    ldap_lock_xlate_mutex();
    int rc = 0;
    if (!ldap_is_locale_set())
        ldap_set_locale_direct("");
    int row = 0;
    while (row < CHARSET_ROWS && strcmp(charset, charset_names[row]) != 0)
        row++;
    // A code page without its table does not replace the current one.
    const char *current = ldap_global_codepage.load(std::memory_order_acquire);
    char *previous = current != nullptr ? strdup(current) : nullptr;
    if (row == CHARSET_ROWS)
        rc = LDAP_PARAM_ERROR;
    else if (current != nullptr && previous == nullptr)
        rc = LDAP_NO_MEMORY;
    else if ((rc = ldap_set_iconv_local_codepage_direct(charset_codepages[row])) == 0 &&
             (rc = check_codepage_table("ldap_set_iconv_local_charset")) != 0) {
        drop_codepage();
        if (previous != nullptr)
            store_codepage(previous);
    }
    free(previous);
    ldap_unlock_xlate_mutex();
    return rc;
}
