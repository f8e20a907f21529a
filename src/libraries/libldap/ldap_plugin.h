// The plug-in configuration file "zunldap.conf" and the SASL plug-ins it names: reading the
// file, registering and loading plug-ins, the process-wide table of registered plug-ins and
// queries of it. Everything process-wide here is guarded by sasl_pb_mutex.
#ifndef KORV_LDAP_PLUGIN_H
#define KORV_LDAP_PLUGIN_H

#include <stdio.h>

#include "ldap_link.h"
#include "ldap_pblock.h"

// Result codes of the plug-in layer.
enum {
    LDAP_PLUGIN_CONF_NOT_OPENED = 192,
    LDAP_PLUGIN_NOT_LOADED = 193,
    LDAP_PLUGIN_FUNC_NOT_RESOLVED = 194,
    LDAP_PLUGIN_NOT_INITIALIZED = 195,
};

// One accepted line of the configuration file. The fields point into ce_text.
typedef struct LDAPConfEntry {
    char *ce_text;    // private copy of the line, owned
    char *ce_keyword; // "plugin" for SASL plug-ins
    char *ce_type;    // "sasl"
    char *ce_name;    // the SASL mechanism
    char *ce_path;    // the library
    char *ce_init;    // initialisation function, or null
    char *ce_args;    // argument string up to the next tab or line feed, or null
} LDAPConfEntry;

// A plug-in to register, or one record of a query. Type, name and path are required.
typedef struct LDAPPluginInfo {
    char *pi_type;
    char *pi_name;
    char *pi_path;
    char *pi_init; // null: "ldap_plugin_init"
    char *pi_args; // null: no arguments
} LDAPPluginInfo;

// What a bind needs of a registered plug-in, copied out of the table so that the table may
// change meanwhile. Released with ldap_plugin_use_free.
typedef struct LDAPPluginUse {
    LDAP_PLUGIN_BIND_FN pu_bind; // null when the plug-in stored none
    LDAP_PLUGIN_INIT_FN pu_init;
    char *pu_name;
    char *pu_args;      // or null
    char *pu_init_name; // the initialisation function's name ("ldap_plugin_init" by default)
} LDAPPluginUse;

// Reads the process-wide configuration once: 0, 192 (no file; the next call tries again) or 90
// (the entries read so far stay).
int ldap_read_conf_file(void);
// The configuration file, opened for reading, or null. The caller closes it.
FILE *ldap_open_conf_file(void);
// The path of the first configuration file found, or null; released with ldap_memfree.
char *ldap_locate_conf_file(void);
// Appends an entry for every accepted line of `file` to `conf`: 0 or 90.
int ldap_process_conf_data(FILE *file, LDAPLinkList *conf);
// Splits one line into `entry`: 0 accepted (the entry owns a copy of the line), 1 ignored, 90.
int ldap_process_conf_linedata(LDAPConfEntry *entry, const char *line);
// The first entry of `conf` whose keyword, type and name are the key's, compared exactly.
LDAPConfEntry *ldap_conf_entry_get(const LDAPLinkList *conf, const char *keyword, const char *type,
                                   const char *name);
// Releases the entries of a configuration list.
void ldap_conf_free(LDAPLinkList *conf);

// Register a plug-in; the public form forces (re)loading. 0, 90, 193, 194, 195 or 82.
int ldap_register_plugin(LDAPPluginInfo *info);
int ldap_register_plugin_direct(LDAPPluginInfo *info, int force);
// Loads the library at `path` with its extension replaced by "so": 0, 90 or 193. The library
// stays loaded for the life of the process; *lib receives it when lib is not null.
int ldap_load_plugin(const char *path, struct LdapLoadedLib **lib);
// 1 when (type, name) is registered. Takes sasl_pb_mutex.
int ldap_is_plugin_registered(const char *type, const char *name);

// The registered SASL plug-in of a mechanism, registered first from the configuration when it
// is not yet: 0 with *use filled (pu_bind null when the plug-in gave none), 12 (no configuration
// entry), 192 (no
// configuration file and nothing registered) or the registration's code.
int ldap_plugin_lookup(const char *mechanism, LDAPPluginUse *use);
void ldap_plugin_use_free(LDAPPluginUse *use);

// A null-terminated array with a record of copies per registered plug-in in *plugins (null and
// 0 when none is registered): 0, 89 (null argument, or 64 or more plug-ins) or 90 (what was
// built is handed out). Released with ldap_free_query_plugin, which also clears *plugins.
int ldap_query_plugin(LDAPPluginInfo ***plugins);
int ldap_free_query_plugin(LDAPPluginInfo ***plugins);

#endif
