// The plug-in configuration file and the table of registered SASL plug-ins. The file is read
// once per process (a failed read is tried again at the next use); a plug-in is registered on
// its first use and then stays registered and loaded until the process ends.
#include "ldap_plugin.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "debug.h"
#include "ldap_bind.h"
#include "ldap_controls.h"
#include "ldap_load.h"
#include "ldap_lock.h"
#include "ldap_utils.h"

namespace {

// One registered plug-in: copies of its registration, what its initialisation gave, and the
// library it came from.
struct LDAPRegPlugin {
    // Owned copies, so the caller of a registration may release its own strings afterwards.
    LDAPPluginInfo rp_info;
    // Null when the initialisation succeeded without storing a function under 301.
    LDAP_PLUGIN_BIND_FN rp_bind;
    LDAP_PLUGIN_INIT_FN rp_init;
    // Borrowed: release_reg does not unload it. The library stays in loaded_libs, so function
    // pointers already handed out remain valid after the entry is replaced.
    LdapLoadedLib *rp_lib;
};

const char default_init[] = "ldap_plugin_init";
const int max_query = 64;

// All under sasl_pb_mutex; conf_file_read is also read without it, hence atomic.
LDAPLinkList conf_file;
std::atomic<int> conf_file_read{0};
LDAPLinkList gpt_table;
LdapLoadedLib *pLoadSaslPlugin;
LDAPLinkList loaded_libs; // every library loaded, kept for the life of the process

const char *const default_dirs[] = {LDAP_INSTALL_DIR "/etc", LDAP_INSTALL_DIR};
// The directory of the configuration read when it is the one installed with the library, whose
// relative library paths are taken from there; null otherwise.
char *conf_base_dir;

// Frees the strings but not the record, because a record may be embedded (rp_info) or allocated on
// its own (ldap_query_plugin).
void free_info(LDAPPluginInfo *info) {
    free(info->pi_type);
    free(info->pi_name);
    free(info->pi_path);
    free(info->pi_init);
    free(info->pi_args);
}

// A null source gives null without setting *failed, so an absent optional string can be told from
// a failed copy. *failed is never cleared, which lets one flag cover several calls.
char *copy_or_null(const char *s, int *failed) {
    if (s == nullptr)
        return nullptr;
    char *copy = strdup(s);
    if (copy == nullptr)
        *failed = 1;
    return copy;
}

// Copies of the strings of `from`: 0 or 90 (nothing left allocated).
int copy_info(LDAPPluginInfo *to, const LDAPPluginInfo *from) {
    int failed = 0;
    to->pi_type = copy_or_null(from->pi_type, &failed);
    to->pi_name = copy_or_null(from->pi_name, &failed);
    to->pi_path = copy_or_null(from->pi_path, &failed);
    to->pi_init = copy_or_null(from->pi_init, &failed);
    to->pi_args = copy_or_null(from->pi_args, &failed);
    // Checked only after all five fields are assigned, so free_info meets nothing but copies and
    // nulls, even if an early copy failed.
    if (failed) {
        free_info(to);
        memset(to, 0, sizeof *to);
        return LDAP_NO_MEMORY;
    }
    return 0;
}

void release_reg(void *data) {
    LDAPRegPlugin *reg = static_cast<LDAPRegPlugin *>(data);
    free_info(&reg->rp_info);
    free(reg);
}

void release_entry(void *data) {
    LDAPConfEntry *entry = static_cast<LDAPConfEntry *>(data);
    // The other strings of an entry point into ce_text, so this one call releases them all.
    free(entry->ce_text);
    free(entry);
}

struct PluginKey {
    const char *type;
    const char *name;
};

int reg_has_key(const void *data, const void *key) {
    const LDAPRegPlugin *reg = static_cast<const LDAPRegPlugin *>(data);
    const PluginKey *k = static_cast<const PluginKey *>(key);
    return strcmp(reg->rp_info.pi_type, k->type) == 0 && strcmp(reg->rp_info.pi_name, k->name) == 0;
}

// With sasl_pb_mutex held.
LDAPRegPlugin *ldap_gpt_get(const char *type, const char *name) {
    PluginKey key = {type, name};
    void *found = nullptr;
    // The entry still belongs to the table. Use it only while the mutex is held, because a forced
    // registration of the same type and name releases it.
    return ldap_link_get(&gpt_table, reg_has_key, &key, &found) == 0
               ? static_cast<LDAPRegPlugin *>(found)
               : nullptr;
}

// With sasl_pb_mutex held: replaces the entry of the same type and name, else appends. 0 or 82.
int ldap_gpt_set(LDAPRegPlugin *reg) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_gpt_eval()\n");
    // The key borrows the strings of the new record itself, so reg must be fully filled in before
    // this call.
    PluginKey key = {reg->rp_info.pi_type, reg->rp_info.pi_name};
    return ldap_link_replace(&gpt_table, reg_has_key, &key, reg, release_reg) == 0
               ? 0
               : LDAP_LOCAL_ERROR;
}

struct ConfKey {
    const char *keyword;
    const char *type;
    const char *name;
};

int entry_has_key(const void *data, const void *key) {
    const LDAPConfEntry *e = static_cast<const LDAPConfEntry *>(data);
    const ConfKey *k = static_cast<const ConfKey *>(key);
    return strcmp(e->ce_keyword, k->keyword) == 0 && strcmp(e->ce_type, k->type) == 0 &&
           strcmp(e->ce_name, k->name) == 0;
}

bool is_field_break(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// The next field of *p, terminated in place, or null at the end of the line.
char *next_field(char **p) {
    char *s = *p;
    while (is_field_break(*s))
        s++;
    if (*s == '\0') {
        *p = s;
        return nullptr;
    }
    char *field = s;
    while (*s != '\0' && !is_field_break(*s))
        s++;
    // Steps past the terminator just written, so the next call starts behind it. At the end of the
    // line *p stays on the null character and the next call returns null.
    if (*s != '\0')
        *s++ = '\0';
    *p = s;
    return field;
}

// Calls the plug-in's initialisation function with a block holding the type and the library's
// function table: 0, 90, 194 or 195. *bind receives what the plug-in stored under 301.
int initialise(LdapLoadedLib *lib, const LDAPPluginInfo *info, LDAP_PLUGIN_INIT_FN *init_out,
               LDAP_PLUGIN_BIND_FN *bind) {
    const char *name = info->pi_init != nullptr ? info->pi_init : default_init;
    int rc = LDAP_NO_MEMORY;
    // The block lives only for this call and borrows pi_type. Whatever the plug-in stores in it
    // has to be fetched before the release at done, which also accepts a null block.
    LDAPPluginPB *pb = ldap_plugin_pblock_new();
    if (pb == nullptr || ldap_plugin_pblock_set(pb, LDAP_PB_PLUGIN_TYPE, info->pi_type) != 0 ||
        ldap_plugin_pblock_set(pb, LDAP_PB_KORV_FUNCS,
                               const_cast<LDAPPluginFuncs *>(ldap_plugin_funcs())) != 0)
        goto done;
    {
        // The extra braces give init and fn a scope of their own: C++ does not let the goto above
        // jump past initialised variables that are still in scope at the label.
        LDAP_PLUGIN_INIT_FN init =
            reinterpret_cast<LDAP_PLUGIN_INIT_FN>(ldapGetSymAddress(lib, name));
        if (init == nullptr) {
            rc = LDAP_PLUGIN_FUNC_NOT_RESOLVED;
            goto done;
        }
        if (init(pb, name) != 0) {
            rc = LDAP_PLUGIN_NOT_INITIALIZED;
            goto done;
        }
        // A missing 301 pair is not an error here: fn stays null and the result is still 0.
        void *fn = nullptr;
        if (ldap_plugin_pblock_get(pb, LDAP_PB_PLUGIN_BIND_FN, &fn) != 0)
            fn = nullptr;
        *init_out = init;
        // register_locked passes null when it only repeats the initialisation of a known plug-in;
        // the bind function in the table then stays as it was.
        if (bind != nullptr)
            *bind = reinterpret_cast<LDAP_PLUGIN_BIND_FN>(fn);
        rc = 0;
    }
done:
    ldap_plugin_pblock_free(pb);
    return rc;
}

// Registration with sasl_pb_mutex held.
int register_locked(LDAPPluginInfo *info, int force) {
    // Only type, name and path are required. A null pi_init selects default_init, and null pi_args
    // means no arguments.
    if (info == nullptr || info->pi_type == nullptr || info->pi_name == nullptr ||
        info->pi_path == nullptr)
        return LDAP_PARAM_ERROR;
    LDAPRegPlugin *known = ldap_gpt_get(info->pi_type, info->pi_name);
    LDAP_PLUGIN_INIT_FN init = nullptr;
    // An unforced repeat runs the initialisation again but leaves the table entry, including its
    // stored arguments, unchanged.
    if (!force && known != nullptr) {
        // Initialise again from the plug-in's own library (not the one loaded last).
        return initialise(known->rp_lib, info, &init, nullptr);
    }
    LdapLoadedLib *lib = nullptr;
    int rc = ldap_load_plugin(info->pi_path, &lib);
    if (rc != 0)
        return rc;
    LDAP_PLUGIN_BIND_FN bind = nullptr;
    rc = initialise(lib, info, &init, &bind);
    if (rc != 0)
        return rc;
    // The table is touched only after loading and initialisation have succeeded, so a failed
    // forced registration leaves an earlier entry in place.
    LDAPRegPlugin *reg = static_cast<LDAPRegPlugin *>(calloc(1, sizeof(LDAPRegPlugin)));
    if (reg == nullptr || copy_info(&reg->rp_info, info) != 0) {
        // copy_info has already released its strings on failure, so only the record is left to
        // free; for a failed calloc this is free(nullptr).
        free(reg);
        return LDAP_NO_MEMORY;
    }
    reg->rp_bind = bind;
    reg->rp_init = init;
    reg->rp_lib = lib;
    rc = ldap_gpt_set(reg);
    // On success the table owns reg; on failure it is still this function's to release.
    if (rc != 0)
        release_reg(reg);
    return rc;
}

} // namespace

// The configuration file: "ZUNLDAP_CONF", the fixed directories, then the file installed with
// the library (*beside set to 1 for that one).
static char *locate_conf_file(int *beside) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_locate_conf_file() called\n");
    *beside = 0;
    char *path = ldap_locate_config_file();
    for (size_t i = 0; path == nullptr && i < sizeof default_dirs / sizeof default_dirs[0]; i++) {
        path = ldap_construct_fullpath(default_dirs[i], nullptr, "zunldap.conf");
        if (path != nullptr && !ldap_file_exists(path)) {
            free(path);
            path = nullptr;
        }
    }
    if (path == nullptr) {
        char *dir = ldap_installed_dir(LDAP_PART_CONF, "zunldap.conf");
        path = dir != nullptr ? ldap_construct_fullpath(dir, nullptr, "zunldap.conf") : nullptr;
        *beside = path != nullptr;
        free(dir);
    }
    return path;
}

char *ldap_locate_conf_file(void) {
    int beside;
    return locate_conf_file(&beside);
}

FILE *ldap_open_conf_file(void) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_open_conf_file()\n");
    char *path = ldap_locate_conf_file();
    // The "e" mode flag sets close-on-exec, so a program started by another thread does not
    // inherit the descriptor.
    FILE *file = path != nullptr ? fopen(path, "re") : nullptr;
    free(path);
    return file;
}

// Splits one line into keyword, type, name, path, optional init name and optional arguments. Gives
// 0, 1 for a line to skip, or LDAP_NO_MEMORY. Only on 0 does the entry own memory; otherwise it is
// all zero.
int ldap_process_conf_linedata(LDAPConfEntry *entry, const char *line) {
    memset(entry, 0, sizeof *entry);
    if (line[0] == '#')
        return 1;
    char *text = strdup(line);
    if (text == nullptr)
        return LDAP_NO_MEMORY;
    // Fields are cut in place inside the copy, so the entry needs just one allocation and `line`
    // stays unchanged.
    char *p = text;
    char *fields[5] = {};
    int n = 0;
    while (n < 5 && (fields[n] = next_field(&p)) != nullptr)
        n++;
    // Blank lines and lines with fewer than four fields are skipped, not reported. With exactly
    // four, ce_init stays null and default_init is used later.
    if (n < 4) {
        free(text);
        return 1;
    }
    entry->ce_text = text;
    entry->ce_keyword = fields[0];
    entry->ce_type = fields[1];
    entry->ce_name = fields[2];
    entry->ce_path = fields[3];
    entry->ce_init = fields[4];
    // What follows the fifth field is kept as one string, inner spaces included. For "plugin sasl
    // X lib.so my_init -a -b\n", next_field leaves p at "-a -b\n" and the newline is cut off, so
    // ce_args is "-a -b". With nothing left, ce_args stays null.
    if (n == 5) {
        while (*p == ' ')
            p++;
        size_t len = strcspn(p, "\t\n");
        if (len > 0) {
            p[len] = '\0';
            entry->ce_args = p;
        }
    }
    return 0;
}

int ldap_process_conf_data(FILE *file, LDAPLinkList *conf) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_process_conf_data()\n");
    char line[512];
    while (fgets(line, sizeof line, file) != nullptr) {
        LDAPConfEntry parsed;
        int rc = ldap_process_conf_linedata(&parsed, line);
        // Result 1 only skips this line; any other non-zero result ends the reading.
        if (rc == 1)
            continue;
        if (rc != 0)
            return rc;
        // The structure can be copied from the stack as it is, because its pointers lead into the
        // heap block ce_text and not into `parsed`.
        LDAPConfEntry *entry = static_cast<LDAPConfEntry *>(malloc(sizeof(LDAPConfEntry)));
        if (entry == nullptr) {
            free(parsed.ce_text);
            return LDAP_NO_MEMORY;
        }
        *entry = parsed;
        if (ldap_link_attach(conf, entry) != 0) {
            release_entry(entry);
            return LDAP_NO_MEMORY;
        }
    }
    return 0;
}

LDAPConfEntry *ldap_conf_entry_get(const LDAPLinkList *conf, const char *keyword, const char *type,
                                   const char *name) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_conf_eval()\n");
    ConfKey key = {keyword, type, name};
    void *found = nullptr;
    // The entry returned remains the list's property and must not be released by the caller.
    return ldap_link_get(conf, entry_has_key, &key, &found) == 0
               ? static_cast<LDAPConfEntry *>(found)
               : nullptr;
}

void ldap_conf_free(LDAPLinkList *conf) {
    ldap_link_free(conf, release_entry);
}

int ldap_read_conf_file(void) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_read_conf_file()\n");
    if (conf_file_read.load())
        return 0;
    ldap_lock_sasl_pb_mutex();
    int rc = 0;
    if (!conf_file_read.load()) {
        int beside = 0;
        char *path = locate_conf_file(&beside);
        LDAP_TRACE(LDAP_TRC_API, "ldap_open_conf_file()\n");
        FILE *file = path != nullptr ? fopen(path, "re") : nullptr;
        if (file == nullptr) {
            rc = LDAP_PLUGIN_CONF_NOT_OPENED;
        } else {
            rc = ldap_process_conf_data(file, &conf_file);
            fclose(file);
            if (rc == 0)
                conf_file_read.store(1);
        }
        if (rc == 0 && beside) {
            char *slash = strrchr(path, '/');
            *slash = '\0';
            conf_base_dir = path;
            path = nullptr;
        }
        free(path);
    }
    ldap_unlock_sasl_pb_mutex();
    return rc;
}

int ldap_load_plugin(const char *path, LdapLoadedLib **lib) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_load_plugin(): %s\n", path != nullptr ? path : "<NULL>");
    char *so = ldap_change_extension(path, '.', "so");
    if (so == nullptr)
        return LDAP_NO_MEMORY;
    LdapLoadedLib *loaded = ldapLoadLib(so, 0);
    free(so);
    if (loaded == nullptr)
        return LDAP_PLUGIN_NOT_LOADED;
    // A library must be recorded in loaded_libs to count as loaded; if that fails it is unloaded
    // again and *lib is left unwritten.
    if (ldap_link_attach(&loaded_libs, loaded) != 0) {
        ldapUnloadLib(loaded);
        return LDAP_NO_MEMORY;
    }
    pLoadSaslPlugin = loaded;
    if (lib != nullptr)
        *lib = loaded;
    return 0;
}

int ldap_register_plugin_direct(LDAPPluginInfo *info, int force) {
    // Must come before the lock because it takes sasl_pb_mutex itself. Its result is ignored: the
    // registration data comes from `info`, so a missing configuration file does not prevent it.
    ldap_read_conf_file();
    ldap_lock_sasl_pb_mutex();
    int rc = register_locked(info, force);
    ldap_unlock_sasl_pb_mutex();
    return rc;
}

int ldap_register_plugin(LDAPPluginInfo *info) {
    LDAP_TRACE(LDAP_TRC_API, "ldap_register_plugin: plugin_info(%p)\n", static_cast<void *>(info));
    // With force set, the library is loaded anew and an existing entry of the same type and name
    // is replaced.
    int rc = ldap_register_plugin_direct(info, 1);
    LDAP_TRACE(LDAP_TRC_API, "ldap_register_plugin: returing rc=%d\n", rc);
    return rc;
}

int ldap_is_plugin_registered(const char *type, const char *name) {
    ldap_lock_sasl_pb_mutex();
    // A 0 may be out of date as soon as the mutex is released, since another thread can register
    // the plug-in.
    int registered = ldap_gpt_get(type, name) != nullptr;
    ldap_unlock_sasl_pb_mutex();
    return registered;
}

int ldap_plugin_lookup(const char *mechanism, LDAPPluginUse *use) {
    memset(use, 0, sizeof *use);
    int conf_rc = ldap_read_conf_file();
    ldap_lock_sasl_pb_mutex();
    int rc = 0;
    LDAPRegPlugin *reg = ldap_gpt_get("sasl", mechanism);
    if (reg == nullptr) {
        LDAPConfEntry *entry =
            conf_rc == 0 ? ldap_conf_entry_get(&conf_file, "plugin", "sasl", mechanism) : nullptr;
        if (entry == nullptr) {
            rc = conf_rc != 0 ? conf_rc : LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
            goto done;
        }
        // A relative path of the installed file names a library of the installed tree.
        int relative = conf_base_dir != nullptr && entry->ce_path[0] != '/' &&
                       strchr(entry->ce_path, '/') != nullptr;
        char *resolved =
            relative ? ldap_construct_fullpath(conf_base_dir, nullptr, entry->ce_path) : nullptr;
        if (relative && resolved == nullptr) {
            rc = LDAP_NO_MEMORY;
            goto done;
        }
        LDAPPluginInfo info = {entry->ce_type, entry->ce_name,
                               resolved != nullptr ? resolved : entry->ce_path, entry->ce_init,
                               entry->ce_args};
        rc = register_locked(&info, 0);
        free(resolved);
        if (rc != 0)
            goto done;
        reg = ldap_gpt_get("sasl", mechanism);
    }
    if (reg == nullptr) {
        rc = LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
        goto done;
    }
    {
        int failed = 0;
        use->pu_name = copy_or_null(reg->rp_info.pi_name, &failed);
        use->pu_args = copy_or_null(reg->rp_info.pi_args, &failed);
        use->pu_init_name = copy_or_null(
            reg->rp_info.pi_init != nullptr ? reg->rp_info.pi_init : "ldap_plugin_init", &failed);
        use->pu_bind = reg->rp_bind;
        use->pu_init = reg->rp_init;
        if (failed) {
            ldap_plugin_use_free(use);
            rc = LDAP_NO_MEMORY;
        }
    }
done:
    ldap_unlock_sasl_pb_mutex();
    return rc;
}

void ldap_plugin_use_free(LDAPPluginUse *use) {
    free(use->pu_name);
    free(use->pu_args);
    free(use->pu_init_name);
    memset(use, 0, sizeof *use);
}

int ldap_query_plugin(LDAPPluginInfo ***plugins) {
    if (plugins == nullptr)
        return LDAP_PARAM_ERROR;
    *plugins = nullptr;
    ldap_lock_sasl_pb_mutex();
    int rc = 0;
    int count = ldap_link_count(&gpt_table);
    // At most 63 plug-ins can be listed; from 64 on the call fails and *plugins stays null. An
    // empty table gives 0, also with a null *plugins.
    if (count >= max_query) {
        rc = LDAP_PARAM_ERROR;
    } else if (count > 0) {
        // One slot more than the count, zeroed by calloc, ends the array: two plug-ins take three
        // slots, and ldap_free_query_plugin stops at the null third.
        LDAPPluginInfo **all =
            static_cast<LDAPPluginInfo **>(calloc(static_cast<size_t>(count) + 1, sizeof *all));
        if (all == nullptr) {
            rc = LDAP_NO_MEMORY;
        } else {
            int i = 0;
            for (LDAPLinkElem *e = gpt_table.ll_first; e != nullptr && rc == 0; e = e->le_next) {
                LDAPPluginInfo *record = static_cast<LDAPPluginInfo *>(calloc(1, sizeof *record));
                if (record == nullptr ||
                    copy_info(record, &static_cast<LDAPRegPlugin *>(e->le_data)->rp_info) != 0) {
                    free(record);
                    // Ends the loop. The records copied so far are still handed over,
                    // null-terminated, so the caller must release the array after this error too.
                    rc = LDAP_NO_MEMORY;
                } else {
                    all[i++] = record;
                }
            }
            *plugins = all;
        }
    }
    ldap_unlock_sasl_pb_mutex();
    return rc;
}

int ldap_free_query_plugin(LDAPPluginInfo ***plugins) {
    if (plugins == nullptr || *plugins == nullptr)
        return 0;
    for (LDAPPluginInfo **p = *plugins; *p != nullptr; p++) {
        free_info(*p);
        free(*p);
    }
    free(*plugins);
    *plugins = nullptr;
    return 0;
}
