// Which locale the process runs in and which code page counts as local for string
// translation (ldap_xlate), and the character-set names a host may select.
// The code page, the locale name and the four converter reset flags are guarded by
// xlate_mutex: the plain setters take it, the _direct ones expect it held (the translation
// layer calls them while translating).
#ifndef KORV_LDAP_CHARSET_H
#define KORV_LDAP_CHARSET_H

// Reset requests for the cached converters of ldap_xlate; every code-page change sets all four.
extern int flag_LocalToUtf8;
extern int flag_Utf8ToLocal;
extern int flag_LocalToUnicode;
extern int flag_UnicodeToLocal;
// Counts the code-page changes, so that translation rereads its settings once per change.
extern unsigned ldap_codepage_changes;

struct ldap;

int ldap_is_locale_set(void);
int ldap_is_codepage_set(void);
// 1 when the session translates its strings (option 224 at 0), else 0.
int ldap_is_xlate_mode_set(struct ldap *ld);
// New copies, released with free; null when unset or out of memory.
char *ldap_get_locale(void);
// Sets "UCXDIR" when it is not set: to "NUV_LDAP_HOME", else to the code-set tables installed
// with the library, else to the fixed installation directory. 0 or ldap_change_env_var's code.
int ldap_default_ucxdir(void);
// Option 224 turning translation on: 0 when the local code page (set up now if not yet) has its
// code-set table, else 82 after an error trace naming the directory searched.
int ldap_check_xlate_tables(void);
// The mapped form of a code-page name (null or empty stands for ISO8859-1), as a new string.
char *ldap_get_iconv_compliant_codepage(const char *name);
// Sets every locale category to name (null only reads it), then derives the code page anew
// unless name is empty: 0, 82, 129 or the code-page setter's result.
int ldap_set_locale(const char *name);
int ldap_set_locale_direct(const char *name);
// name null: LDAP_CODEPAGE or the system's code set, only when none is set. 0, 89 or 90.
int ldap_set_iconv_local_codepage(const char *name);
int ldap_set_iconv_local_codepage_direct(const char *name);
// A copy of the current code page (free), or null.
char *ldap_get_iconv_local_codepage(void);
// The code page itself, valid while the caller holds xlate_mutex.
const char *ldap_iconv_local_codepage_direct(void);
const char *ldap_locale_direct(void);
// The system's code-set name as a new string of at most 32 characters, or null.
char *ldap_nl_langinfo(void);
// Selects the code page of one of the character-set names of the table: 0, 89 for a null or
// unknown name, 82 when its code-set table is not found (traced with the directory searched),
// or the code-page setter's result.
int ldap_set_iconv_local_charset(const char *charset);

#endif
