// Code-set handles: making a handle from a name (normalisation, aliases, table search and
// checking the table image), duplicating and freeing handles, and the default code set.
#ifndef KORV_UCX_CODESET_H
#define KORV_UCX_CODESET_H

#include <stddef.h>

// One code set. The table image is used in place by the converters; it belongs to the handle
// unless uc_shared is set (duplicates share the image of the handle they were made from).
struct UcxCodeSet {
    unsigned char *uc_table;     // whole table file image; null for the built-in code sets
    unsigned short uc_type;      // converter family (UCX_TYPE_*)
    char uc_name[32];            // NUL-terminated name from the table header
    unsigned short uc_count;     // substitutes written so far; wraps
    unsigned char uc_shared;     // set on duplicates: freeing leaves the table alone
    unsigned char uc_from_state; // shift state into this code set (1 = double-byte mode)
    unsigned char uc_to_state;   // shift state out of this code set (1 = double-byte mode)
    unsigned int uc_size;        // byte length of uc_table
};

// A new handle for the code set `name` (a name with '/' or '\' is a file path), the built-in
// UTF-8 handle for UTF-8, or null when no table is found. Released with ucx_cs_free.
UcxCodeSet *ucx_cs_new(const char *name);
// Releases a handle from ucx_cs_new or ucx_dup_handle; null and the built-in handles are
// ignored. A handle that is the default or the system code set is replaced there by "OS".
int ucx_cs_free(UcxCodeSet *cs);
// A copy of cs (of the default code set for null) with cleared states and count that shares
// cs's table, so cs must outlive it; null when out of memory. Released with ucx_cs_free.
UcxCodeSet *ucx_dup_handle(UcxCodeSet *cs);
// The table image of cs (null for the built-in code sets) and its size in *size.
const void *ucx_cs_table(UcxCodeSet *cs, size_t *size);
// 1 when the bytes below 0x80 of cs are ASCII (every family but the EBCDIC ones), else 0.
int ucx_cs_ascii_based(UcxCodeSet *cs);
int ucx_set_def_cs(UcxCodeSet *cs);
UcxCodeSet *ucx_get_def_cs(void);
const char *ucx_get_cs_name(UcxCodeSet *cs);

#endif
