/*
 * Picks the test program's directory server from the environment and builds it behind the
 * Directory interface. The factories ask directory_kind(), which reads the variable anew on each
 * call, so it must stay the same for the whole run. start_directory() gives its caller ownership;
 * shared_directory() returns a reference that must not be deleted.
 */
#include "directory.h"

#include "dirsrv_fixture.h"
#include "slapd_fixture.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <stdexcept>

namespace korvtest {

namespace {

std::string percent_encode(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned octets keep isalnum's argument and the table index in range: '/' becomes %2F.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

std::string Directory::ldapi_url() const {
    return "ldapi://" + percent_encode(ldapi_path());
}

DirectoryKind directory_kind() {
    const char *name = getenv("KORV_TEST_DIRECTORY");
    if (name == nullptr || *name == '\0' || strcmp(name, "slapd") == 0)
        return DirectoryKind::slapd;
    if (strcmp(name, "389") == 0)
        return DirectoryKind::dirsrv;
    throw std::runtime_error(std::string("KORV_TEST_DIRECTORY names no server: ") + name);
}

const char *directory_name(DirectoryKind kind) {
    return kind == DirectoryKind::dirsrv ? "389" : "slapd";
}

std::unique_ptr<Directory> start_directory(const SlapdOptions &slapd, const DirsrvOptions &dirsrv) {
    if (directory_kind() == DirectoryKind::dirsrv)
        return std::make_unique<Dirsrv>(dirsrv);
    return std::make_unique<Slapd>(slapd);
}

Directory &shared_directory() {
    if (directory_kind() == DirectoryKind::slapd)
        return shared_slapd();
    static std::once_flag once;
    static Dirsrv *server = nullptr;
    // If the constructor throws, no exit handler is registered and the next call tries again.
    std::call_once(once, [] {
        server = new Dirsrv();
        std::atexit([] { delete server; });
    });
    return *server;
}

} // namespace korvtest
