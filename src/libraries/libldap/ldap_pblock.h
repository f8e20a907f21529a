// Parameter blocks: the (id, value) pairs through which the library and a SASL plug-in talk.
// A block belongs to one registration or one bind call and is never shared between threads.
//
// A plug-in is a separate shared library and cannot call the library's hidden functions, so
// every block the library fills for a plug-in also carries, under LDAP_PB_KORV_FUNCS, a const
// table of library functions (LDAPPluginFuncs). A plug-in finds that table with
// ldap_plugin_pblock_funcs below, which reads the block's documented layout, and does the rest
// (reading and setting pairs, one bind exchange with the server, recording an error) through it.
#ifndef KORV_LDAP_PBLOCK_H
#define KORV_LDAP_PBLOCK_H

#include <stdint.h>

#include "fber_io.h"
#include "ldap_int.h"
#include "ldap_link.h"

// Parameter identifiers. Values are untyped pointers; the integer ones are stored as intptr_t.
enum {
    LDAP_PB_PLUGIN_TYPE = 101,       // registration: the plug-in type; bind: the plug-in's name
    LDAP_PB_PLUGIN_ARGV = 102,       // char **, the configured argument words, null-terminated
    LDAP_PB_PLUGIN_ARGC = 103,       // int, number of argument words (at most 64)
    LDAP_PB_LD = 106,                // LDAP *, the handle
    LDAP_PB_HOST = 107,              // const char *, the handle's host string
    LDAP_PB_BIND_DN = 201,           // const char *, the bind DN (not for GSSAPI)
    LDAP_PB_BIND_CRED = 202,         // struct berval *, the bind's credentials or null
    LDAP_PB_BIND_MECHANISM = 204,    // const char *, the mechanism as the caller wrote it
    LDAP_PB_CLIENT_CONTROLS = 205,   // LDAPControl **
    LDAP_PB_SERVER_CONTROLS = 206,   // LDAPControl **
    LDAP_PB_GSSAPI_QOP = 208,        // int, option 54 (GSSAPI only)
    LDAP_PB_GSSAPI_EXTERROR = 210,   // int, set by a GSSAPI plug-in after a failure
    LDAP_PB_PLUGIN_BIND_FN = 301,    // LDAP_PLUGIN_BIND_FN, set by the plug-in's initialisation
    LDAP_PB_PLUGIN_CLEANUP_FN = 302, // LDAP_PLUGIN_CLEANUP_FN, optionally set by the plug-in
    LDAP_PB_GSSAPI_STATUS = 310,     // int *, option 55 of the handle (GSSAPI only)
    LDAP_PB_KORV_FUNCS = 0x4b4f,     // const LDAPPluginFuncs *, this library's function table
    LDAP_PB_KORV_SSF = 0x4b50,       // int, secret bits of the connection's TLS (0: in clear)
    LDAP_PB_KORV_GSSAPI_DN = 0x4b51, // const char *, GSSAPI only: the bind DN, which 201 lacks
};

// The most argument words a plug-in is given.
#define LDAP_PLUGIN_MAX_ARGS 64

// One pair of a block.
typedef struct LDAPPBPair {
    int pp_id;
    void *pp_value;
} LDAPPBPair;

// A block: its pairs in a list whose elements carry LDAPPBPair records, in the order set.
typedef struct LDAPPluginPB {
    LDAPLinkList pb_pairs;
} LDAPPluginPB;

// What a plug-in provides: the initialisation function ("ldap_plugin_init" unless the
// configuration names another), called with a block and its own name, 0 on success, storing the
// bind function under 301; the bind function, called with the bind's block and giving a result
// code; optionally a clean-up function under 302, called with the last bind block of the
// connection when the handle is released.
typedef int (*LDAP_PLUGIN_INIT_FN)(LDAPPluginPB *pb, const char *name);
typedef int (*LDAP_PLUGIN_BIND_FN)(LDAPPluginPB *pb);
typedef void (*LDAP_PLUGIN_CLEANUP_FN)(LDAPPluginPB *pb);

#define LDAP_PLUGIN_FUNCS_VERSION 3

// The library's functions for plug-ins. Every function may be called from any thread.
typedef struct LDAPPluginFuncs {
    int pf_version; // LDAP_PLUGIN_FUNCS_VERSION
    // As ldap_plugin_pblock_get and ldap_plugin_pblock_set.
    int (*pf_pblock_get)(LDAPPluginPB *pb, int id, void **value);
    int (*pf_pblock_set)(LDAPPluginPB *pb, int id, void *value);
    // One SASL bind request (DN, mechanism, credentials or null, server controls) on the
    // connection the bind runs on, and its response: the server's result code (14 while the
    // exchange goes on), recorded on the handle with the server's text. *servercred receives the
    // server's credentials or null; the plug-in releases them with pf_bvfree.
    int (*pf_sasl_bind_step)(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                             LDAPControl **sctrls, struct berval **servercred);
    void (*pf_bvfree)(struct berval *bv);
    // Records a result code and its text on the handle for the calling thread.
    int (*pf_set_error)(LDAP *ld, int code, const char *text);
    // Version 2. After the bind's last step: puts the security layer the exchange negotiated
    // on the connection the bind ran on, so that every octet after the bind's response is
    // wrapped by codec (records of at most maxout clear octets sent, of at most maxin octets
    // received). The context is the connection's from then on, released through the codec
    // when the connection closes or another layer replaces it (also when this fails). 0, 90,
    // or 82 without an open connection.
    int (*pf_sasl_layer_install)(LDAP *ld, const BerSaslCodec *codec, void *ctx, unsigned maxout,
                                 unsigned maxin);
    // Version 2. The tls-server-end-point channel binding (RFC 5929) of the TLS session the bind
    // runs on, copied into out (at most size octets): its length, or 0 in clear or when the
    // toolkit cannot give it. A secure session's connection not yet open is opened first.
    int (*pf_tls_endpoint)(LDAP *ld, unsigned char *out, int size);
    // Version 3. Rewrites host (a buffer of size octets) to the name a service ticket is made
    // for: the canonical name of a host name, looked up as connecting looks names up and for no
    // longer than the handle's connect time-out; the name of an address literal, through a
    // reverse look-up, which no time-out bounds. host stays as it was when the look-up gives
    // nothing or runs out of time.
    void (*pf_canonical_host)(LDAP *ld, char *host, int size);
} LDAPPluginFuncs;

// The library's function table in a block, or null when the block has none. Reads the block's
// layout directly, so that a plug-in needs nothing else to start.
static inline const LDAPPluginFuncs *ldap_plugin_pblock_funcs(const LDAPPluginPB *pb) {
    for (const LDAPLinkElem *e = pb != nullptr ? pb->pb_pairs.ll_first : nullptr; e != nullptr;
         e = e->le_next) {
        const LDAPPBPair *pair = static_cast<const LDAPPBPair *>(e->le_data);
        if (pair->pp_id == LDAP_PB_KORV_FUNCS)
            return static_cast<const LDAPPluginFuncs *>(pair->pp_value);
    }
    return nullptr;
}

// An empty block, or null when memory runs out. Released with ldap_plugin_pblock_free.
LDAPPluginPB *ldap_plugin_pblock_new(void);
// Sets id to value, replacing the value of a pair with that id: 0, 90, or 82 for a null block.
int ldap_plugin_pblock_set(LDAPPluginPB *pb, int id, void *value);
// The value of the first pair with id: 0, or 1 when the id is absent (or the block null).
int ldap_plugin_pblock_get(LDAPPluginPB *pb, int id, void **value);
// Releases the pairs and the block; the values are the setters'.
void ldap_plugin_pblock_free(LDAPPluginPB *pb);

#endif
