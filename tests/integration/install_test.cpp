// cmake --install gives a host everything it needs: the header, the shared library and a
// pkg-config file whose flags build and run a program against the installed copy.
#include "korv_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using korvtest::CommandResult;
using korvtest::run_command;

namespace {

std::vector<std::string> split(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// A host program as a user would write it, from the installed header only: it takes the
// address of each function in `functions` (those the installed library exports) and prints how
// many it holds.
std::string host_program(const std::vector<std::string> &functions) {
    std::string src = "#include <korvldap/korvldap.h>\n\n#include <cstdio>\n\nint main() {\n"
                      "    libkorvldap_print_verid();\n    void *table[] = {nullptr,\n";
    for (const std::string &f : functions)
        src += "        reinterpret_cast<void *>(&" + f + "),\n";
    src += "    };\n    std::printf(\"host ran %zu\\n\", sizeof table / sizeof table[0] - 1);\n"
           "    return 0;\n}\n";
    return src;
}

} // namespace

TEST(Install, HeaderLibraryAndPkgConfigBuildAHostProgram) {
    std::string prefix = korvtest::make_temp_dir("install");
    CommandResult inst = run_command({"cmake", "--install", KORV_BINARY_DIR, "--prefix", prefix});
    ASSERT_EQ(inst.status, 0) << inst.output;

    EXPECT_TRUE(fs::is_regular_file(prefix + "/include/korvldap/korvldap.h"));
    std::string pc_dir, lib_dir;
    for (const auto &e : fs::recursive_directory_iterator(prefix)) {
        if (e.path().filename() == "korvldap.pc")
            pc_dir = e.path().parent_path().string();
        if (e.path().filename() == "libkorvldap.so")
            lib_dir = e.path().parent_path().string();
    }
    ASSERT_FALSE(pc_dir.empty()) << inst.output;
    ASSERT_FALSE(lib_dir.empty()) << inst.output;
    // The secure-socket toolkit goes to the library's own directory, where it is looked for.
    for (const char *part : {"ssl", "sys", "cms", "jrbs"})
        for (const char *major : {"8", "7"})
            EXPECT_TRUE(fs::is_regular_file(lib_dir + "/korvldap/libvtq" + major + part + ".so"))
                << major << part;
    EXPECT_TRUE(fs::is_regular_file(prefix + "/bin/korvkeydb"));
    // The development link name points at the versioned library, which exports the host API.
    fs::path real = fs::canonical(lib_dir + "/libkorvldap.so");
    EXPECT_NE(real.filename().string().find("libkorvldap.so."), std::string::npos) << real;
    CommandResult nm = run_command({"nm", "-D", "--defined-only", "-C", real.string()});
    EXPECT_NE(nm.output.find("libkorvldap_print_verid"), std::string::npos) << nm.output;
    std::vector<std::string> exported;
    for (const std::string &w : split(nm.output)) {
        if (w.rfind("korv_ldap_", 0) == 0)
            exported.push_back(w.substr(0, w.find('(')));
    }

    std::string pc_env = "PKG_CONFIG_PATH=" + pc_dir;
    CommandResult version = run_command({"env", pc_env, "pkg-config", "--modversion", "korvldap"});
    EXPECT_EQ(version.output, std::string(KORV_VERSION) + "\n");
    CommandResult flags =
        run_command({"env", pc_env, "pkg-config", "--cflags", "--libs", "korvldap"});
    ASSERT_EQ(flags.status, 0) << flags.output;

    korvtest::write_file(prefix + "/host.cpp", host_program(exported));
    std::vector<std::string> cc = {KORV_CXX_COMPILER,    "-std=c++17", "-Wall",         "-Werror",
                                   prefix + "/host.cpp", "-o",         prefix + "/host"};
    std::string sanitize = KORV_SANITIZE_KIND;
    if (sanitize == "address")
        cc.push_back("-fsanitize=address,undefined");
    else if (!sanitize.empty())
        cc.push_back("-fsanitize=" + sanitize);
    for (const std::string &f : split(flags.output))
        cc.push_back(f);
    CommandResult build = run_command(cc);
    ASSERT_EQ(build.status, 0) << flags.output << build.output;

    CommandResult run = run_command({"env", "LD_LIBRARY_PATH=" + lib_dir, prefix + "/host"});
    EXPECT_EQ(run.status, 0) << run.output;
    std::string tail = "host ran " + std::to_string(exported.size()) + "\n";
    EXPECT_TRUE(run.output.size() >= tail.size() &&
                run.output.compare(run.output.size() - tail.size(), tail.size(), tail) == 0)
        << run.output;
    // It ran against the installed copy, not the build tree's.
    CommandResult ldd = run_command({"env", "LD_LIBRARY_PATH=" + lib_dir, "ldd", prefix + "/host"});
    EXPECT_NE(ldd.output.find(lib_dir + "/libkorvldap.so"), std::string::npos) << ldd.output;
    korvtest::remove_tree(prefix);
}
