#include "silent_resolver.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "korv_test_support.h"

namespace korvtest {

SilentResolver::SilentResolver() {
    if (geteuid() != 0) {
        why_ = "needs root: the resolver is redirected in a private mount namespace";
        return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        why_ = std::string("no private mount namespace: ") + strerror(errno);
        return;
    }
    dns_.reset(new FakeDns([](const DnsQuery &) { return DnsReplies{}; }));
    dir_ = make_temp_dir("silent-resolver");
    std::string conf = dir_ + "/resolv.conf";
    std::string text = "nameserver " + dns_->address() + "\n";
    std::ofstream(conf) << text;
    if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        why_ = std::string("cannot mount a resolv.conf over /etc/resolv.conf: ") + strerror(errno);
        return;
    }
    // Never let a look-up reach the machine's own name servers.
    std::stringstream seen;
    seen << std::ifstream("/etc/resolv.conf").rdbuf();
    if (seen.str() != text)
        why_ = "/etc/resolv.conf does not read back as the mounted file";
}

SilentResolver::~SilentResolver() {
    if (!dir_.empty())
        remove_tree(dir_);
}

size_t SilentResolver::queries() const {
    return dns_ != nullptr ? dns_->queries().size() : 0;
}

} // namespace korvtest
