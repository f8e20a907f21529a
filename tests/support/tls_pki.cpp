// Certificates for the secure-transport tests; see tls_pki.h.
#include "tls_pki.h"

#include "korv_test_support.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <stdexcept>
#include <stdio.h>

namespace korvtest {

namespace {

// Runs the command and turns a non-zero exit into an exception. args must not be empty, since
// args[0], the subcommand, goes into the message.
void openssl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run_command(argv);
    if (r.status != 0)
        throw std::runtime_error("openssl " + args[0] + " failed: " + r.output);
}

// Returns the key options shared by `req` for CAs and leaves. -nodes leaves the key file
// unencrypted, which read_key relies on because it passes no password.
std::vector<std::string> new_key(const std::string &path, bool rsa) {
    if (rsa)
        return {"-newkey", "rsa:2048", "-nodes", "-keyout", path};
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path};
}

// Makes key and self-signed certificate in one `req -x509` call, so unlike make_leaf it needs no
// request file.
TlsCert make_ca(const std::string &dir, const std::string &name, const std::string &cn) {
    TlsCert c{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    std::vector<std::string> a = {"req", "-x509", "-new"};
    for (const std::string &s : new_key(c.key, false))
        a.push_back(s);
    // The elements are spelled out as std::string because a braced list in a range-for must deduce
    // a single type.
    for (const std::string &s :
         {std::string("-out"), c.cert, std::string("-days"), std::string("2"), std::string("-subj"),
          "/CN=" + cn, std::string("-addext"), std::string("basicConstraints=critical,CA:TRUE"),
          std::string("-addext"), std::string("keyUsage=critical,keyCertSign,cRLSign")})
        a.push_back(s);
    openssl(a);
    return c;
}

// Works in two steps: `req` makes the key and a signing request, then `x509 -req` signs it with
// the CA's key. The extensions come from a file given at signing time, so `ext` must be lines of
// openssl configuration, each ended by a newline. The .csr and .ext files stay in dir beside the
// results.
TlsCert make_leaf(const std::string &dir, const std::string &name, const TlsCert &ca,
                  const std::string &subject, const std::string &ext, bool rsa) {
    TlsCert c{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    std::string csr = dir + "/" + name + ".csr", extfile = dir + "/" + name + ".ext";
    write_file(extfile, "basicConstraints = CA:FALSE\n" + ext);
    std::vector<std::string> a = {"req", "-new"};
    for (const std::string &s : new_key(c.key, rsa))
        a.push_back(s);
    for (const std::string &s : {std::string("-out"), csr, std::string("-subj"), subject})
        a.push_back(s);
    openssl(a);
    openssl({"x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial",
             "-out", c.cert, "-days", "2", "-extfile", extfile});
    return c;
}

// Ends in a newline so that a subjectAltName line can be appended directly.
const char server_usage[] = "keyUsage = critical, digitalSignature, keyEncipherment\n"
                            "extendedKeyUsage = serverAuth\n";
const char client_usage[] = "keyUsage = critical, digitalSignature\n"
                            "extendedKeyUsage = clientAuth\n";

// The caller owns the result and frees it with X509_free. Only a file that cannot be opened
// throws; one that holds no PEM certificate gives null.
X509 *read_cert(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        throw std::runtime_error("cannot read " + path);
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

EVP_PKEY *read_key(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        throw std::runtime_error("cannot read " + path);
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

} // namespace

TlsPki::TlsPki(const std::string &d) : dir(d) {
    const std::string both = "subjectAltName = IP:127.0.0.1, DNS:localhost\n";
    // Both CAs come before the leaves, since make_leaf reads the CA's certificate and key files.
    ca = make_ca(dir, "ca", "korvldap test CA");
    other_ca = make_ca(dir, "other-ca", "somebody else's CA");
    server = make_leaf(dir, "server", ca, "/CN=localhost", server_usage + both, false);
    rsa_server = make_leaf(dir, "rsa-server", ca, "/CN=localhost", server_usage + both, true);
    // Here server_usage needs the std::string conversion, because two character arrays cannot be
    // added; above, `both` is already a string.
    wrong_name =
        make_leaf(dir, "wrong-name", ca, "/CN=other.example",
                  std::string(server_usage) + "subjectAltName = DNS:other.example\n", false);
    stranger = make_leaf(dir, "stranger", other_ca, "/CN=localhost", server_usage + both, false);
    // The subject is written root first, the reverse of the LDAP string form:
    // /DC=com/DC=example/OU=people/CN=alice reads as cn=alice,ou=people,dc=example,dc=com.
    alice =
        make_leaf(dir, "alice", ca, "/DC=com/DC=example/OU=people/CN=alice", client_usage, false);
    bob = make_leaf(dir, "bob", ca, "/DC=com/DC=example/OU=people/CN=bob", client_usage, false);
}

std::string TlsPki::export_p12(const std::string &name, const TlsCert *who,
                               const std::string &label, const std::string &password) const {
    std::string out = dir + "/" + name;
    // Without an identity there is no key to store, hence -nokeys, and the label is not used.
    if (who == nullptr)
        openssl({"pkcs12", "-export", "-nokeys", "-in", ca.cert, "-out", out, "-passout",
                 "pass:" + password});
    else
        openssl({"pkcs12", "-export", "-out", out, "-inkey", who->key, "-in", who->cert, "-name",
                 label, "-certfile", ca.cert, "-passout", "pass:" + password});
    return out;
}

// Collects the CA certificate and, for each identity, a certificate bag and a key bag, then packs
// all bags into one safe and seals the file with a MAC derived from the password.
std::string TlsPki::multi_p12(const std::string &name,
                              const std::vector<std::pair<std::string, const TlsCert *>> &ids,
                              const std::string &password) const {
    STACK_OF(PKCS12_SAFEBAG) *bags = sk_PKCS12_SAFEBAG_new_null();
    X509 *cax = read_cert(ca.cert);
    PKCS12_add_cert(&bags, cax);
    X509_free(cax);
    // The local key id ties a key bag to its certificate bag: the first identity gets 1, the
    // second 2. It is a single octet, so ids stay distinct for at most 256 identities.
    unsigned char keyid = 1;
    for (const auto &id : ids) {
        X509 *x = read_cert(id.second->cert);
        EVP_PKEY *k = read_key(id.second->key);
        PKCS12_SAFEBAG *cb = PKCS12_add_cert(&bags, x);
        // The key is encrypted with the password here, in its own bag, because the safe around it
        // is not.
        PKCS12_SAFEBAG *kb =
            PKCS12_add_key(&bags, k, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, password.c_str());
        PKCS12_add_friendlyname(cb, id.first.c_str(), -1);
        PKCS12_add_friendlyname(kb, id.first.c_str(), -1);
        PKCS12_add_localkeyid(cb, &keyid, 1);
        PKCS12_add_localkeyid(kb, &keyid, 1);
        keyid++;
        X509_free(x);
        EVP_PKEY_free(k);
    }
    STACK_OF(PKCS7) *safes = nullptr;
    // A cipher of -1 stores the safe as plain data, so certificates and labels can be read without
    // the password.
    PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS12 *p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (p12 == nullptr ||
        PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, 0, EVP_sha256()) != 1)
        throw std::runtime_error("cannot build " + name);
    std::string out = dir + "/" + name;
    FILE *f = fopen(out.c_str(), "wb");
    if (f == nullptr || i2d_PKCS12_fp(f, p12) != 1)
        throw std::runtime_error("cannot write " + out);
    fclose(f);
    PKCS12_free(p12);
    return out;
}

} // namespace korvtest
