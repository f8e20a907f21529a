// Small helpers shared across the library: file paths, splitting an argument string into words,
// the clock and time-out arithmetic.
#ifndef KORV_LDAP_UTILS_H
#define KORV_LDAP_UTILS_H

#include <sys/time.h>
#include <time.h>

// A pointer just after the last `separator` in `path`, or null when there is none.
char *ldap_strip_to_basename(char *path, char separator);
// `path` cut at its last separator, then the separator and `ending` (separator 0: the whole
// path followed by `ending`). The caller releases the new string with ldap_memfree.
char *ldap_change_extension(const char *path, char separator, const char *ending);
// "directory/component/.../file"; components and file may be null. Released with ldap_memfree.
char *ldap_construct_fullpath(const char *directory, const char *const *components,
                              const char *file);
int ldap_file_exists(const char *path);
// Splits `string` at blanks, tabs and newlines into at most `max` words of `args` (which holds
// max + 1 pointers), null after the last. The words live in one private copy, args[0]'s block:
// the caller releases it with ldap_memfree(args[0]) once the words are no longer used.
// 0, 1 (null string) or 90 (no memory).
int ldap_convert_to_arg(const char *string, int max, int *count, char **args);
int ldap_isspace(int c);
int ldap_gettime(struct timeval *now);
// *result = x - y (y is normalised in place); 1 when the difference is negative.
int timeval_subtract(struct timeval *result, struct timeval *x, struct timeval *y);
// Charges the time since *start to *left and restarts *start; 1 once *left is used up.
int timed_out(struct timeval *start, struct timeval *left);
// A deadline on the monotonic clock: a time-out turned into the moment it ends, so that a call
// made of several waits is bounded as a whole.
struct LDAPDeadline {
    struct timespec dl_at; // CLOCK_MONOTONIC
    int dl_set;            // 0: no limit
};
// The moment `timeout` from now; a null time-out gives a deadline that never passes.
void ldap_deadline_set(struct LDAPDeadline *d, const struct timeval *timeout);
// The time left (zero once passed) in *left, and left; null when there is no limit.
struct timeval *ldap_deadline_left(const struct LDAPDeadline *d, struct timeval *left);
// 1 once the deadline has passed (never without a limit).
int ldap_deadline_passed(const struct LDAPDeadline *d);
// The path of "zunldap.conf" in the directory named by "ZUNLDAP_CONF" when that file exists;
// the caller releases it with ldap_memfree.
char *ldap_locate_config_file(void);

#endif
