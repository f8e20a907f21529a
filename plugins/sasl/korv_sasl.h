// libkorvsasl: the SASL plug-in shipped with libkorvldap. It performs any mechanism Cyrus SASL
// offers on this machine (SCRAM-SHA-1/224/256/384/512, DIGEST-MD5, CRAM-MD5, PLAIN, LOGIN,
// GSSAPI, GSS-SPNEGO, ...) as a multi-step SASL bind on the handle's connection.
//
// Configuration: one line of zunldap.conf per mechanism, for example
//   plugin sasl SCRAM-SHA-256 /usr/local/lib/libkorvsasl.so
//   plugin sasl DIGEST-MD5 /usr/local/lib/libkorvsasl.so ldap_plugin_init realm=EXAMPLE.COM
// The optional argument string (after the initialisation function's name) holds defaults as
// blank-separated words "user=NAME", "authzid=ID", "realm=REALM", "host=NAME" (the host
// name the service ticket or digest is made for, used as it is; default: the canonical name of
// the handle's first host, without its port: a forward lookup of a name, a reverse lookup of an
// address literal, as ldapsearch does), "nocanon=yes" (the first host as it is written, as
// ldapsearch -N and ldap.conf's SASL_NOCANON), "cbinding=none|tls-endpoint" (ldap.conf's
// SASL_CBINDING: over TLS the tls-server-end-point channel binding of RFC 5929, the hash of the
// server's certificate, goes to Cyrus; default: only for the mechanisms whose names end in
// "-PLUS", which need it) and "secprops=PROPS" (ldap.conf's SASL_SECPROPS:
// none, noplain, noactive, nodict, noanonymous, forwardsec, passcred, minssf=N, maxssf=N,
// maxbufsize=N, comma-separated; default noanonymous,noplain, minssf 0, maxssf unbounded,
// maxbufsize 65536).
//
// On a connection in clear no mechanism that sends the password as it is (PLAIN, LOGIN: Cyrus's
// SASL_SEC_NOPLAINTEXT) is used, whatever the properties say; over TLS the connection's cipher
// strength is Cyrus's external security strength, and minssf and maxssf are measured with it.
//
// What a bind gives it: the bind DN is read as words too (a GSSAPI block carries it under
// LDAP_PB_KORV_GSSAPI_DN): the keys above override the defaults, and a word without a key is
// the user name (the authentication identity, a SASL user name such as "alice", not a DN). The
// bind's credentials are the password. GSSAPI and GSS-SPNEGO take the identity from the Kerberos
// ticket cache and need neither. The LDAP name sent in the bind requests is always empty.
//
// The library's side: the plug-in reads every parameter through the const function table
// that the library places in each block under LDAP_PB_KORV_FUNCS (ldap_pblock.h; found with
// ldap_plugin_pblock_funcs), and runs each step of the exchange through its pf_sasl_bind_step,
// so one bind request goes out and its response comes back on the connection of the bind.
// A security layer (GSSAPI, GSS-SPNEGO, DIGEST-MD5 with integrity or confidentiality) that the
// exchange negotiated goes on the connection through pf_sasl_layer_install: from the octet
// after the bind's response every octet is wrapped with sasl_encode and unwrapped with
// sasl_decode, until the connection closes or another layered bind replaces the layer.
//
// Results: 0 once the server accepted the bind, its final message verified and the layer (if
// any) is on; the server's code (49 for bad credentials, ...) with the server's text on the
// handle; 86 with the reason when nothing was sent because the properties or the connection
// forbid the mechanism (in clear, minssf above what the mechanism and TLS give, a -PLUS
// mechanism without a channel binding); 12 when Cyrus
// does not know the mechanism (the library then refuses a bind with credentials and sends one
// without them); 82 with Cyrus's text for every local failure (no credentials, a callback value
// missing, a server message that does not verify, an exchange of more than 32 steps). GSSAPI binds
// also write option 55 through row 310: 1 bound, 2 failed locally, 3 refused by the server; after a
// failure row 210 holds the extended error: the Cyrus result code (sasl.h, negative) of a local
// failure or the server's result code.
#ifndef KORV_SASL_H
#define KORV_SASL_H

#include "ldap_pblock.h"

// The initialisation function: starts Cyrus's client side once per process and stores the
// bind function under row 301. A block without the library's table (GSSAPI's second
// initialisation before each bind) needs nothing and gives 0.
extern "C" int ldap_plugin_init(LDAPPluginPB *pb, const char *name);

#endif
