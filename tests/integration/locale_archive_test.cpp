// Translation on an ordinary glibc host, whose locales live in the locale archive: a host
// running under LANG=en_US.UTF-8, de_DE.ISO-8859-1 or C.UTF-8 turns translation on, searches
// with a filter in its own code page and gets the values back in it; afterwards its own
// setlocale still works and LOCPATH is as the host left it. Each case runs in a child process
// with only LANG set, since the locale and the code page are the process's. The archive
// locales are built with localedef when missing (as root; otherwise the test says why it skips).
#include "ber_test_util.h"
#include "korv_test_support.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "korvldap/korvldap.h"

namespace {

const char kPeople[] = "ou=people,dc=example,dc=com";
const char kLatin1Name[] = "Jos\xE9 M\xFC"
                           "ller";
const char kUtf8Name[] = "Jos\xC3\xA9 M\xC3\xBC"
                         "ller";

// The child: KORV_LOCALE_PORT names the server and KORV_LOCALE_SN the surname in the host's
// code page. It prints what the search gave and what the host's locale calls then give.
int child_main(int port, const char *sn) {
    ldap *ld = korv_ldap_init(const_cast<char *>("127.0.0.1"), port);
    if (ld == nullptr)
        return 3;
    int rc = korv_ldap_set_option(ld, 224, nullptr); // translation on
    printf("option224=%d\n", rc);
    std::string filter = std::string("(sn=") + sn + ")";
    char cn[] = "cn";
    char *attrs[] = {cn, nullptr};
    ldapmsg *res = nullptr;
    rc = korv_ldap_search_s(ld, kPeople, 2, filter.c_str(), attrs, 0, &res);
    std::string value = "(none)";
    ldapmsg *e = rc == 0 ? korv_ldap_first_entry(ld, res) : nullptr;
    char **v = e != nullptr ? korv_ldap_get_values(ld, e, cn) : nullptr;
    if (v != nullptr && v[0] != nullptr)
        value = korvtest::to_hex(v[0]);
    korv_ldap_value_free(v);
    korv_ldap_msgfree(res);
    korv_ldap_unbind(ld);
    printf("search=%d cn=%s\n", rc, value.c_str());
    const char *host = setlocale(LC_ALL, "");
    const char *locpath = getenv("LOCPATH");
    printf("host setlocale=%s LOCPATH=%s\n", host != nullptr ? host : "(refused)",
           locpath != nullptr ? locpath : "(unset)");
    return 0;
}

// Run as the child, the program does only that, before the test framework starts.
const int child_ran = [] {
    const char *port = getenv("KORV_LOCALE_PORT");
    const char *sn = getenv("KORV_LOCALE_SN");
    if (port == nullptr || sn == nullptr)
        return 0;
    fflush(stdout);
    int rc = child_main(atoi(port), sn);
    fflush(stdout);
    _exit(rc);
}();

bool locale_installed(const char *listed) {
    korvtest::CommandResult r = korvtest::run_command({"locale", "-a"});
    return ("\n" + r.output).find(std::string("\n") + listed + "\n") != std::string::npos;
}

struct Case {
    const char *lang;   // LANG of the child
    const char *listed; // the name `locale -a` lists
    const char *source; // localedef's input locale, or null for a locale glibc ships
    const char *charmap;
    const char *name; // the name in the locale's code page
};

const Case kCases[] = {
    {"en_US.UTF-8", "en_US.utf8", "en_US", "UTF-8", kUtf8Name},
    {"de_DE.ISO-8859-1", "de_DE.iso88591", "de_DE", "ISO-8859-1", kLatin1Name},
    {"C.UTF-8", "C.utf8", nullptr, nullptr, kUtf8Name},
};

TEST(LocaleArchive, TranslatedSearchesWorkUnderArchiveAndDirectoryLocales) {
    ASSERT_EQ(child_ran, 0);
    std::string missing;
    for (const Case &c : kCases) {
        if (locale_installed(c.listed))
            continue;
        if (c.source == nullptr || geteuid() != 0) {
            missing += std::string(" ") + c.lang;
            continue;
        }
        // Into the system's locale archive, where distributions keep their locales.
        korvtest::CommandResult r =
            korvtest::run_command({"localedef", "-i", c.source, "-f", c.charmap, c.lang});
        if (!locale_installed(c.listed))
            missing += std::string(" ") + c.lang + " (localedef: " + r.output + ")";
    }
    if (!missing.empty())
        GTEST_SKIP() << "locales not installed and not buildable here (needs root and package "
                        "locales):"
                     << missing;

    korvtest::SlapdOptions o;
    o.ldif = std::string("dn: ") + kPeople +
             "\nobjectClass: organizationalUnit\nou: people\n\n"
             "dn: uid=jose,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: jose\n"
             "cn: " +
             kUtf8Name + "\nsn: M\xC3\xBCller\n\n";
    korvtest::Slapd server(o);
    for (const Case &c : kCases) {
        std::string sn = std::string(c.name).substr(std::string(c.name).find(' ') + 1);
        std::vector<std::string> argv = {"env", "-i", std::string("LANG=") + c.lang,
                                         "KORV_LOCALE_PORT=" + std::to_string(server.port()),
                                         "KORV_LOCALE_SN=" + sn};
        for (const char *v : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (getenv(v) != nullptr)
                argv.push_back(std::string(v) + "=" + getenv(v));
        argv.push_back("/proc/self/exe");
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        argv.back() = std::string(self, static_cast<size_t>(n));
        korvtest::CommandResult r = korvtest::run_command(argv);
        EXPECT_EQ(r.status, 0) << c.lang << "\n" << r.output;
        EXPECT_NE(r.output.find("option224=0\n"), std::string::npos) << c.lang << "\n" << r.output;
        EXPECT_NE(r.output.find("search=0 cn=" + korvtest::to_hex(c.name) + "\n"), std::string::npos)
            << c.lang << "\n"
            << r.output;
        EXPECT_NE(r.output.find(std::string("host setlocale=") + c.lang + " LOCPATH=(unset)\n"),
                  std::string::npos)
            << c.lang << "\n"
            << r.output;
    }
}

} // namespace
