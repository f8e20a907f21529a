// korvkeydb: the key database's companion tool: writes a database's stash file and lists what
// the database holds (the commands, their arguments and this text are the table of
// usage_doc, printed by --help and written as the manual page by --manpage). The password is
// never printed; it is read from a file or a pipe, never from the command line.
#include "vtq_keydb.h"
#include "vtqkit_int.h"
#include "usage.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace {

UsageDoc usage_doc() {
    UsageDoc doc;
    doc.name = "korvkeydb";
    doc.summary = "write the stash file of a key database and list what it holds";
    doc.synopsis = "stash|list KEYDB [--pass-file FILE]";
    doc.sections.push_back(
        {"", "Works on a key database of libkorvldap (PKCS #12: trusted CA certificates and\n"
             "client identities). The password is read from the first line of a file or from\n"
             "standard input, never from the command line, and never printed. The exit status\n"
             "is 0 on success, 1 when the database or a file cannot be used, 2 for a bad\n"
             "command line."});
    doc.sections.push_back(
        {"Commands",
         "",
         {{"stash KEYDB",
           "write KEYDB's stash file (the name with the extension \"sth\"), mode\n0600, "
           "after checking that the password opens the database; the password\ncomes from "
           "--pass-file or standard input"},
          {"list KEYDB",
           "list the client identities (label, subject, expiry) and the trusted CA\n"
           "certificates; the password comes from --pass-file, else the stash file"}}});
    doc.sections.push_back(
        {"Options",
         "",
         {{"--pass-file FILE", "read the database's password from the first line of FILE"},
          {"--help", "this text"},
          {"--manpage", "this text as a manual page (man(7))"}}});
    return doc;
}

int usage() {
    usage_print_help(stderr, usage_doc());
    return 2;
}

// The extension is replaced, or added when there is none: "/a/key.kdb" gives "/a/key.sth" and
// "/a/key" gives "/a/key.sth".
std::string stash_name(const std::string &db) {
    size_t slash = db.rfind('/');
    size_t dot = db.rfind('.');
    // A dot before the last slash belongs to a directory: in "/my.d/key" the dot is at 3 and the
    // slash at 5, so the name becomes "/my.d/key.sth".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return db + ".sth";
    return db.substr(0, dot) + ".sth";
}

// Takes at most 1023 characters of the first line. An empty line still counts as success and gives
// an empty password; false means that nothing could be read.
bool read_password(FILE *in, std::string &pw) {
    char line[1024];
    if (fgets(line, sizeof(line), in) == nullptr)
        return false;
    // strcspn gives the index of the first CR or LF, or the full length if there is neither, so
    // CRLF files and a last line without a newline both work.
    line[strcspn(line, "\r\n")] = '\0';
    pw = line;
    // OPENSSL_cleanse is used because a plain memset of a buffer about to go out of scope may be
    // optimised away.
    OPENSSL_cleanse(line, sizeof(line));
    return true;
}

bool password_from(const char *file, std::string &pw) {
    FILE *in = file != nullptr ? fopen(file, "r") : stdin;
    if (in == nullptr) {
        perror(file);
        return false;
    }
    bool ok = read_password(in, pw);
    // Only a file opened here is closed; standard input belongs to the process.
    if (in != stdin)
        fclose(in);
    if (!ok)
        fprintf(stderr, "korvkeydb: no password given\n");
    return ok;
}

std::string text_of(const X509_NAME *name) {
    BIO *b = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The bytes belong to the BIO and carry no terminator, so they are copied by length before
    // BIO_free releases them.
    std::string s(data, (size_t)n);
    BIO_free(b);
    return s;
}

std::string expiry_of(X509 *x) {
    BIO *b = BIO_new(BIO_s_mem());
    // X509_get0_notAfter lends a pointer into the certificate, so it is not freed here.
    ASN1_TIME_print(b, X509_get0_notAfter(x));
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, (size_t)n);
    BIO_free(b);
    return s;
}

int list(const std::string &db, const char *pass_file) {
    std::string pw;
    if (pass_file != nullptr) {
        if (!password_from(pass_file, pw))
            return 1;
    } else {
        char stashed[512];
        // Without a password file the stash supplies the password, whereas stash() falls back to
        // standard input.
        int rc = vtq_stash_read(stash_name(db).c_str(), stashed, sizeof(stashed));
        if (rc != 0) {
            fprintf(stderr, "korvkeydb: stash file %s: %s\n", stash_name(db).c_str(),
                    vtq_strerror(rc));
            return 1;
        }
        pw = stashed;
        OPENSSL_cleanse(stashed, sizeof(stashed));
    }
    VtqKeyDb *kd = nullptr;
    int rc = vtq_keydb_load(db.c_str(), pw.c_str(), &kd);
    // Wiping before rc is tested covers the failure return as well as the normal path.
    OPENSSL_cleanse(&pw[0], pw.size());
    if (rc != 0) {
        fprintf(stderr, "korvkeydb: %s: %s\n", db.c_str(), vtq_strerror(rc));
        return 1;
    }
    for (int i = 0; i < kd->kd_nids; i++) {
        const VtqIdentity &id = kd->kd_ids[i];
        // The temporary strings live until the whole printf call ends, so their c_str() pointers
        // stay valid while it prints.
        printf("identity\tlabel=%s\tsubject=%s\texpires=%s\n",
               id.id_label != nullptr ? id.id_label : "(none)",
               text_of(X509_get_subject_name(id.id_cert)).c_str(), expiry_of(id.id_cert).c_str());
    }
    // sk_X509_num returns -1 for a null stack, so the loop then does not run. The certificates are
    // borrowed from kd and must not be used after vtq_keydb_free.
    for (int i = 0; i < sk_X509_num(kd->kd_cas); i++) {
        X509 *x = sk_X509_value(kd->kd_cas, i);
        printf("trusted\tsubject=%s\texpires=%s\n", text_of(X509_get_subject_name(x)).c_str(),
               expiry_of(x).c_str());
    }
    vtq_keydb_free(kd);
    return 0;
}

int stash(const std::string &db, const char *pass_file) {
    std::string pw;
    if (!password_from(pass_file, pw))
        return 1;
    // The password must open the database before it is kept.
    VtqKeyDb *kd = nullptr;
    int rc = vtq_keydb_load(db.c_str(), pw.c_str(), &kd);
    if (rc != 0) {
        OPENSSL_cleanse(&pw[0], pw.size());
        fprintf(stderr, "korvkeydb: %s: %s\n", db.c_str(), vtq_strerror(rc));
        return 1;
    }
    // The load served only to prove the password, so the database is released at once.
    vtq_keydb_free(kd);
    std::string out = stash_name(db);
    int err = vtq_stash_write(out.c_str(), pw.c_str());
    OPENSSL_cleanse(&pw[0], pw.size());
    if (err != 0) {
        // This code goes through strerror as a system error number, unlike the load's code above,
        // which needs vtq_strerror.
        fprintf(stderr, "korvkeydb: %s: %s\n", out.c_str(), strerror(err));
        return 1;
    }
    printf("%s\n", out.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage_print_help(stdout, usage_doc());
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--manpage") == 0) {
        usage_print_man(stdout, usage_doc());
        return 0;
    }
    if (argc != 3 && !(argc == 5 && strcmp(argv[3], "--pass-file") == 0))
        return usage();
    const char *pass_file = argc == 5 ? argv[4] : nullptr;
    if (strcmp(argv[1], "stash") == 0)
        return stash(argv[2], pass_file);
    if (strcmp(argv[1], "list") == 0)
        return list(argv[2], pass_file);
    return usage();
}
