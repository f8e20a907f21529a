// The trace facility and locked access to the process environment.
// Every area writes its diagnostics through PrintDebug with one of the tags below, guarded by
// LDAP_TRACE_ON so that no argument is formatted while tracing is off.
#ifndef KORV_DEBUG_H
#define KORV_DEBUG_H

#include <atomic>
#include <stdarg.h>
#include <sys/time.h>

// Trace tags: 0xC8nn0000, nn indexing levelmap.
#define LDAP_TRC_API 0xC8010000u
#define LDAP_TRC_CONN 0xC8040000u
#define LDAP_TRC_XLATE 0xC8050000u
#define LDAP_TRC_BER 0xC8060000u
#define LDAP_TRC_MUTEX 0xC80B0000u
#define LDAP_TRC_DN 0xC80D0000u
#define LDAP_TRC_ERROR 0xC8110000u
#define LDAP_TRC_ALWAYS 0xC8130000u

// The trace level, a bit mask; 0 means no tracing. Atomic because any thread reads it without a
// lock while option 6 may change it.
extern std::atomic<int> ldap_debug;

// The cheap guard every trace call stands behind.
#define LDAP_TRACE_ON() (ldap_debug != 0)
#define LDAP_TRACE(tag, ...)                                                                       \
    do {                                                                                           \
        if (ldap_debug != 0)                                                                       \
            PrintDebug((tag), __VA_ARGS__);                                                        \
    } while (0)

// Environment access under the library's locks.
int ldap_chkenv(const char *name);
// The copy is the caller's, released with free.
char *ldap_getenv(const char *name);
// The assignment becomes part of the environment and must never be released.
int ldap_putenv(char *assignment);
// Adds a path element to a list variable, in front unless append is 1: 0 (also when present),
// 89 for missing arguments or a failed update, 90 when memory runs out.
int ldap_change_env_var(int append, const char *name, int separator, const char *value);
int ldap_path_is_found(int separator, const char *list, const char *element);
void ldap_normalize_path(char *path);
// The environment locks, taken shared: the first by reads of the environment, the second by
// address look-ups. Changes (ldap_putenv) take both exclusively. 0, or the lock call's error.
int lock_syscall_mutex(void);
int unlock_syscall_mutex(void);
int lock_syscall_mutex2(void);
int unlock_syscall_mutex2(void);

// Trace facility. The first InitDebug (or setDebugFileName or write_ldap_debug) opens the stream
// named by "LDAP_DEBUG_FILE" (standard error by default) and reads "LDAP_DEBUG"; every
// InitDebug reads "LDAP_DEBUG_TIME".
void InitDebug(void);
void PrintDebug(unsigned tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
// With a null list the format is written as it stands.
void PrintDebugVa(unsigned tag, const char *format, va_list *args);
// Checks only that a stream is open: callers test the level first.
void PrintDebugDump(const unsigned char *data, unsigned length, const char *title);
void write_ldap_debug(int level);
int read_ldap_debug(void);
int SetDebugFromString(const char *text);
int isnumstring(const char *text);
// "stdout", "stderr" or a file opened for appending; null or empty leaves no stream (22).
// 0, or the system error number.
int setDebugFileName(const char *name);
void ldap_debug_file_close(void);
int GetTimestampFormat(int force);
// With a null buffer the result is allocated (the caller releases it with free); null on failure.
char *WEMO_TimeStamp(int format, struct timeval *time, char *buffer, int size);
int LocalTimestampToBuffer(struct timeval *time, unsigned size, char *buffer);
int AuditTimestampToBuffer(struct timeval *time, unsigned size, char *buffer);
int UTCTimestampToBuffer(struct timeval *time, unsigned size, char *buffer);
int GeneralizedTimestampToBuffer(struct timeval *time, unsigned size, char *buffer);
int EpochTimestampToBuffer(struct timeval *time, unsigned size, char *buffer);
void getTimeStamp(char *buffer);

#endif
