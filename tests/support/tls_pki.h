// Throw-away certificates for the secure-transport tests, made with the openssl command in a
// directory of the caller's: a CA, a second CA nobody trusts, server certificates (EC and RSA)
// for 127.0.0.1 and localhost, one for another name, one from the untrusted CA, and client
// certificates; and PKCS #12 key databases holding them.
#ifndef KORV_TLS_PKI_H
#define KORV_TLS_PKI_H

#include <string>
#include <vector>

namespace korvtest {

struct TlsCert {
    std::string cert; // PEM file
    std::string key;  // PEM file, unencrypted
};

struct TlsPki {
    // Throws std::runtime_error with openssl's output when a step fails.
    explicit TlsPki(const std::string &dir);

    std::string dir;
    TlsCert ca;         // "korvldap test CA"
    TlsCert other_ca;   // signs only `stranger`
    TlsCert server;     // EC, 127.0.0.1 and localhost
    TlsCert rsa_server; // RSA 2048, 127.0.0.1 and localhost
    TlsCert wrong_name; // EC, only DNS:other.example
    TlsCert stranger;   // 127.0.0.1 and localhost, from other_ca
    TlsCert alice;      // client "cn=alice,ou=people,dc=example,dc=com"
    TlsCert bob;        // client "cn=bob,ou=people,dc=example,dc=com"

    // `openssl pkcs12 -export` of one identity with its label and the CA (or the CA alone when
    // `who` is null), protected by `password`.
    std::string export_p12(const std::string &name, const TlsCert *who, const std::string &label,
                           const std::string &password) const;
    // A database with the CA and several labelled identities, written with OpenSSL's PKCS #12
    // functions (the openssl command writes one identity per file).
    std::string multi_p12(const std::string &name,
                          const std::vector<std::pair<std::string, const TlsCert *>> &ids,
                          const std::string &password) const;
};

} // namespace korvtest

#endif
