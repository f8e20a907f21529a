// The shared library exports exactly the host interface and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Returns an empty set when the command cannot be started, which then fails the comparison with
// the expected names.
std::set<std::string> exported_symbols() {
    // -C turns mangled names back into full signatures. Error output is merged in, so a complaint
    // from nm is parsed like a symbol line and is not lost.
    std::string cmd =
        std::string("nm -D --defined-only -C ") + KORV_BINARY_DIR + "/libkorvldap.so 2>&1";
    std::set<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    std::array<char, 1024> line{};
    while (fgets(line.data(), line.size(), p) != nullptr) {
        std::string s(line.data());
        // On a line holding just a newline the search gives npos, and npos + 1 wraps to 0, so the
        // whole string is erased.
        s.erase(s.find_last_not_of("\n") + 1);
        // "ADDRESS TYPE NAME"
        size_t sp = s.find(' ');
        // The name begins three characters after the first space, past the space, the type letter
        // and another space. The length check keeps substr from throwing on a shorter line.
        if (sp == std::string::npos || sp + 3 > s.size())
            continue;
        std::string name = s.substr(sp + 3);
        if (name.rfind("KORV", 0) == 0) // the version node of the version script
            continue;
        out.insert(name);
    }
    pclose(p);
    return out;
}

} // namespace

// Grows with every forwarder the library gains.
TEST(ExportedSymbols, ExactlyTheHostInterface) {
    // The parameter types are part of each mangled name, so changing a signature fails the test
    // just as a missing function does. The two verid names have no parameter list because they are
    // not mangled.
    const std::set<std::string> expected = {
        "korv_ldap_ber_free(berelement*)",
        "korv_ldap_count_values(char**)",
        "korv_ldap_err2string(int)",
        "korv_ldap_get_errno(ldap*)",
        "korv_ldap_init(char*, int)",
        "korv_ldap_memfree(char*)",
        "korv_ldap_msgfree(ldapmsg*)",
        "korv_ldap_set_iconv_local_charset(char*)",
        "korv_ldap_set_option(ldap*, int, void const*)",
        "korv_ldap_unbind(ldap*)",
        "korv_ldap_value_free(char**)",
        "libkorvldap_print_verid",
        "libkorvldap_sprintf_verid",
        "korv_ldap_simple_bind_s(ldap*, char const*, char const*)",
        "korv_ldap_search_s(ldap*, char const*, int, char const*, char**, int, ldapmsg**)",
        "korv_ldap_count_entries(ldap*, ldapmsg*)",
        "korv_ldap_first_entry(ldap*, ldapmsg*)",
        "korv_ldap_get_dn(ldap*, ldapmsg*)",
        "korv_ldap_first_attribute(ldap*, ldapmsg*, berelement**)",
        "korv_ldap_next_attribute(ldap*, ldapmsg*, berelement*)",
        "korv_ldap_get_values(ldap*, ldapmsg*, char const*)",
        "korv_ldap_ssl_set_fips_mode_np(int)",
        "korv_ldap_ssl_client_init(char*, char*, int, int*)",
        "korv_ldap_ssl_environment_init(char const*, char const*, int, int*)",
        "korv_ldap_ssl_init(char*, int, char const*)",
    };
    EXPECT_EQ(exported_symbols(), expected);
}

// The host interface binds inside the library (protected); the version functions are plain.
TEST(ExportedSymbols, HostFunctionsHaveProtectedVisibility) {
    std::string cmd =
        std::string("readelf --dyn-syms -W ") + KORV_BINARY_DIR + "/libkorvldap.so 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::array<char, 1024> line{};
    int korv = 0;
    while (fgets(line.data(), line.size(), p) != nullptr) {
        // "Num: Value Size Type Bind Vis Ndx Name"
        std::istringstream fields(line.data());
        std::string num, value, size, type, bind, vis, ndx, name;
        // Lines with fewer than eight fields are dropped, and so are imports (UND). The column
        // heading has eight fields too but matches neither name test below.
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || ndx == "UND")
            continue;
        // The names are still mangled here, so the host functions are searched for anywhere in the
        // name, while the unmangled version functions are matched at its start.
        if (name.find("korv_ldap_") != std::string::npos) {
            korv++;
            EXPECT_EQ(vis, "PROTECTED") << name;
        } else if (name.rfind("libkorvldap_", 0) == 0) {
            EXPECT_EQ(vis, "DEFAULT") << name;
        }
    }
    pclose(p);
    // Guards against passing without having checked a single host function, as would happen if
    // readelf printed nothing useful.
    EXPECT_GT(korv, 0);
}
