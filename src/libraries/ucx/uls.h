// Code-set names: the system's code set from the locale, name normalisation and the aliases
// file.
#ifndef KORV_UCX_ULS_H
#define KORV_UCX_ULS_H

#include <stddef.h>

// Writes the system's code-set name (setting the process locale from the environment) into
// out; 1 when len is 0, else 0.
int get_cs_name(char *out, size_t len);
// Normalises name into out (len bytes) and replaces it by its alias; 0, or 1 when the result
// does not fit (nothing usable in out).
int get_table_name(const char *name, char *out, size_t len);
// Replaces name (a buffer of len bytes) by its alias when the aliases file has one; 0, or 1
// when no aliases file opens.
int get_alias(char *name, size_t len);
// The normalised name of the system's code set; always 0.
int ucx_os_cs_name(char *buffer, size_t len);

#endif
