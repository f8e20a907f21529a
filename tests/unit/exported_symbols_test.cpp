// The shared library exports exactly the host interface and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace {

std::set<std::string> exported_symbols() {
    std::string cmd = std::string("nm -D --defined-only -C ") + KORV_BINARY_DIR +
                      "/libkorvldap.so 2>&1";
    std::set<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    std::array<char, 1024> line{};
    while (fgets(line.data(), line.size(), p) != nullptr) {
        std::string s(line.data());
        s.erase(s.find_last_not_of("\n") + 1);
        // "ADDRESS TYPE NAME"
        size_t sp = s.find(' ');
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
    const std::set<std::string> expected = {
        "libkorvldap_print_verid",
        "libkorvldap_sprintf_verid",
    };
    EXPECT_EQ(exported_symbols(), expected);
}
