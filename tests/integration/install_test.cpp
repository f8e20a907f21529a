// What users get is the installed tree: `cmake --install` at a prefix other than the configured
// one, the tree then moved elsewhere, and everything run from there with an empty environment
// from "/": the tools find the toolkit, the code-set tables and the SASL bridge through the
// default plug-in configuration; a host built with pkg-config initialises TLS; a CMake project
// finds the package and builds the installed example. The build tree's programs need no
// environment either.
#include "korv_test_support.h"
#include "sasl_fixture.h"
#include "slapd_fixture.h"
#include "tls_pki.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using korvtest::CommandResult;
using korvtest::run_command;

namespace {

const char kPassword[] = "p12-secret";
const char kPeople[] = "ou=people,dc=example,dc=com";

std::vector<std::string> split(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// A host program as a user would write it, from the installed header only: it takes the
// address of each function in `functions` (those the installed library exports), prints how
// many it holds, and initialises TLS with the key database of argv[1] and its password argv[2].
std::string host_program(const std::vector<std::string> &functions) {
    std::string src = "#include <korvldap/korvldap.h>\n\n#include <cstdio>\n\n"
                      "int main(int argc, char **argv) {\n"
                      "    libkorvldap_print_verid();\n    void *table[] = {nullptr,\n";
    for (const std::string &f : functions)
        src += "        reinterpret_cast<void *>(&" + f + "),\n";
    src += "    };\n    std::printf(\"host ran %zu\\n\", sizeof table / sizeof table[0] - 1);\n"
           "    if (argc < 3)\n        return 2;\n    int reason = -1;\n"
           "    int rc = korv_ldap_ssl_client_init(argv[1], argv[2], 0, &reason);\n"
           "    std::printf(\"ssl_client_init %d reason %d\\n\", rc, reason);\n"
           "    return rc;\n}\n";
    return src;
}

// The command run with an empty environment, from "/". A sanitizer build keeps only its
// runtime's settings, which say nothing about where anything is.
CommandResult run_bare(const std::vector<std::string> &argv, const std::string &input = "") {
    std::vector<std::string> cmd = {"env", "-i", "-C", "/"};
    for (const char *v : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char *value = std::string(KORV_SANITIZE_KIND).empty() ? nullptr : getenv(v);
        if (value != nullptr)
            cmd.push_back(std::string(v) + "=" + value);
    }
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return run_command(cmd, input, 120000);
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class Install : public ::testing::Test {
  protected:
    // Installs once, moves the tree, and starts a slapd serving ldaps and SCRAM binds with a
    // Latin-1 name among its people.
    static void SetUpTestSuite() {
        dir_ = new std::string(korvtest::make_temp_dir("install"));
        korvtest::sanitized_tools_unwind_in_full();
        try {
            prepare();
        } catch (const std::exception &e) {
            *setup_error_ = e.what();
        }
    }
    // A failed set-up fails every test (gtest would only skip them).
    void SetUp() override {
        ASSERT_TRUE(setup_error_->empty()) << *setup_error_;
        ASSERT_NE(server_, nullptr) << "set-up did not finish";
    }
    static void prepare() {
        std::string staged = *dir_ + "/staged";
        if (staged == KORV_INSTALL_PREFIX)
            throw std::runtime_error("the test installs at the configured prefix");
        CommandResult inst =
            run_command({"cmake", "--install", KORV_BINARY_DIR, "--prefix", staged}, "", 300000);
        if (inst.status != 0)
            throw std::runtime_error("cmake --install failed: " + inst.output);
        *install_log_ = inst.output;
        *prefix_ = *dir_ + "/elsewhere/korv";
        fs::create_directories(*dir_ + "/elsewhere");
        fs::rename(staged, *prefix_);

        fs::create_directories(*dir_ + "/pki");
        pki_ = new korvtest::TlsPki(*dir_ + "/pki");
        *keydb_ = pki_->export_p12("ca.p12", nullptr, "ca", kPassword);
        korvtest::write_file(*dir_ + "/keydb-pw", kPassword);
        korvtest::write_file(*dir_ + "/alice-pw", "alicepw");
        chmod((*dir_ + "/keydb-pw").c_str(), 0600);
        chmod((*dir_ + "/alice-pw").c_str(), 0600);
        korvtest::SlapdOptions o = korvtest::sasl_slapd_options();
        o.tls = true;
        o.tls_ca_file = pki_->ca.cert;
        o.tls_cert_file = pki_->server.cert;
        o.tls_key_file = pki_->server.key;
        o.ldif += "dn: uid=jose,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
                  "uid: jose\ncn: Jos\xC3\xA9 M\xC3\xBCller\nsn: M\xC3\xBCller\n\n";
        server_ = new korvtest::Slapd(o);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete pki_;
        korvtest::remove_tree(*dir_);
        delete dir_;
    }

    static std::string ldaps() {
        return "ldaps://127.0.0.1:" + std::to_string(server_->ldaps_port());
    }
    // korvldapsearch over ldaps with the test's key database, then `args`; `setting`, when
    // given, is the one variable of its environment.
    static CommandResult search(const std::string &tool, const std::vector<std::string> &args,
                                const std::string &setting = "") {
        std::vector<std::string> argv = {
            tool,  "-H", ldaps(), "--keydb", *keydb_, "--keydb-pass-file", *dir_ + "/keydb-pw",
            "-LLL"};
        if (!setting.empty())
            argv.insert(argv.begin(), setting);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_bare(argv);
    }
    // What every korvldapsearch must do with no environment: TLS, translation, a SCRAM bind.
    static void searches_with_no_environment(const std::string &tool) {
        CommandResult r = search(tool, {"-x", "-b", kPeople, "(uid=*)", "uid"});
        EXPECT_EQ(r.status, 0) << tool << "\n" << r.output;
        for (const char *uid : {"uid: alice\n", "uid: carol\n", "uid: jose\n"})
            EXPECT_NE(r.output.find(uid), std::string::npos) << uid << r.output;

        // The filter goes out from Latin-1, and the value comes back in it (base64 in LDIF).
        r = search(tool, {"-x", "-b", kPeople, "--charset", "ISO-8859-1", "(sn=M\xFCller)", "cn"});
        EXPECT_EQ(r.status, 0) << tool << "\n" << r.output;
        EXPECT_NE(r.output.find("cn:: Sm9z6SBN/GxsZXI=\n"), std::string::npos) << r.output;

        // Only alice reads the private entry: seeing it proves the bind went through the bridge.
        // DIGEST-MD5 gets a security layer inside TLS, which the bridge hands to the library.
        for (const char *mech : {"SCRAM-SHA-256", "DIGEST-MD5"}) {
            r = search(tool, {"-Y", mech, "-U", "alice", "-y", *dir_ + "/alice-pw", "-b",
                              korvtest::kSaslPrivateDn, "-s", "base", "cn"});
            EXPECT_EQ(r.status, 0) << tool << " " << mech << "\n" << r.output;
            EXPECT_NE(r.output.find("cn: secret\n"), std::string::npos) << mech << r.output;
        }
    }

    static std::string *dir_;
    static std::string *prefix_;
    static std::string *keydb_;
    static std::string *install_log_;
    static std::string *setup_error_;
    static korvtest::TlsPki *pki_;
    static korvtest::Slapd *server_;
};

std::string *Install::dir_ = nullptr;
std::string *Install::prefix_ = new std::string;
std::string *Install::keydb_ = new std::string;
std::string *Install::install_log_ = new std::string;
std::string *Install::setup_error_ = new std::string;
korvtest::TlsPki *Install::pki_ = nullptr;
korvtest::Slapd *Install::server_ = nullptr;

TEST_F(Install, MovedTreeHoldsTheLibraryItsPartsAndAHostBuiltWithPkgConfigStartsTls) {
    const std::string &prefix = *prefix_;
    EXPECT_TRUE(fs::is_regular_file(prefix + "/include/korvldap/korvldap.h"));
    std::string pc_dir, lib_dir;
    for (const auto &e : fs::recursive_directory_iterator(prefix)) {
        if (e.path().filename() == "korvldap.pc")
            pc_dir = e.path().parent_path().string();
        if (e.path().filename() == "libkorvldap.so")
            lib_dir = e.path().parent_path().string();
    }
    ASSERT_FALSE(pc_dir.empty()) << *install_log_;
    ASSERT_FALSE(lib_dir.empty()) << *install_log_;
    // The toolkit in the library's own directory, the bridge beside the library, the tables and
    // the default plug-in configuration in the data directory, the example under share/doc.
    for (const char *part : {"ssl", "sys", "cms", "jrbs"})
        for (const char *major : {"8", "7"})
            EXPECT_TRUE(fs::is_regular_file(lib_dir + "/korvldap/libvtq" + major + part + ".so"))
                << major << part;
    EXPECT_TRUE(fs::is_regular_file(lib_dir + "/libkorvsasl.so"));
    EXPECT_TRUE(fs::is_regular_file(prefix + "/share/korvldap/ucx/aliases"));
    EXPECT_TRUE(fs::is_regular_file(prefix + "/share/korvldap/ucx/ISO88591"));
    std::string conf = korvtest::read_file(prefix + "/share/korvldap/zunldap.conf");
    for (const char *mech : {"SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512", "DIGEST-MD5",
                             "CRAM-MD5", "PLAIN", "LOGIN", "GSSAPI", "GSS-SPNEGO"})
        EXPECT_NE(conf.find(std::string("plugin sasl ") + mech + " ../../lib/libkorvsasl.so\n"),
                  std::string::npos)
            << mech << "\n"
            << conf;
    EXPECT_TRUE(fs::is_regular_file(prefix + "/share/doc/korvldap/examples/korvldap_example.cpp"));
    EXPECT_TRUE(fs::is_regular_file(prefix + "/bin/korvkeydb"));
    // korvkeydb links the toolkit and finds it through its run path.
    CommandResult keydb = run_bare({prefix + "/bin/korvkeydb", "stash", *keydb_}, kPassword);
    EXPECT_EQ(keydb.status, 0) << keydb.output;
    keydb = run_bare({prefix + "/bin/korvkeydb", "list", *keydb_});
    EXPECT_EQ(keydb.status, 0) << keydb.output;
    EXPECT_NE(keydb.output.find("korvldap test CA"), std::string::npos) << keydb.output;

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

    const std::string host = *dir_ + "/host";
    korvtest::write_file(host + ".cpp", host_program(exported));
    std::vector<std::string> cc = {
        KORV_CXX_COMPILER, "-std=c++17", "-Wall", "-Werror",
        host + ".cpp",     "-o",         host,    "-Wl,-rpath," + lib_dir};
    std::string sanitize = KORV_SANITIZE_KIND;
    if (sanitize == "address")
        cc.push_back("-fsanitize=address,undefined");
    else if (!sanitize.empty())
        cc.push_back("-fsanitize=" + sanitize);
    for (const std::string &f : split(flags.output))
        cc.push_back(f);
    CommandResult build = run_command(cc);
    ASSERT_EQ(build.status, 0) << flags.output << build.output;

    CommandResult run = run_bare({host, *keydb_, kPassword});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("host ran " + std::to_string(exported.size()) + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(ends_with(run.output, "ssl_client_init 0 reason 0\n")) << run.output;
    // It ran against the moved copy, not the build tree's.
    CommandResult ldd = run_bare({"/usr/bin/ldd", host});
    EXPECT_NE(ldd.output.find(lib_dir + "/libkorvldap.so"), std::string::npos) << ldd.output;
}

TEST_F(Install, MovedKorvldapsearchSearchesOverLdapsTranslatesAndBindsWithScram) {
    searches_with_no_environment(*prefix_ + "/bin/korvldapsearch");
    // What it loaded is the moved tree's own toolkit and bridge (the trace names them).
    const std::string tree = fs::canonical(*prefix_).string();
    CommandResult r = search(*prefix_ + "/bin/korvldapsearch",
                             {"-Y", "SCRAM-SHA-256", "-U", "alice", "-y", *dir_ + "/alice-pw", "-b",
                              kPeople, "-s", "base"},
                             "LDAP_DEBUG=65535");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("loadVtqkitShared: loaded " + tree + "/lib/korvldap/libvtq8ssl.so\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(
        r.output.find("ldap_load_plugin(): " + tree + "/share/korvldap/../../lib/libkorvsasl.so\n"),
        std::string::npos)
        << r.output;
    // The moved tree's bridge gives the library DIGEST-MD5's security layer.
    r = search(*prefix_ + "/bin/korvldapsearch",
               {"-Y", "DIGEST-MD5", "-U", "alice", "-y", *dir_ + "/alice-pw", "-b", kPeople, "-s",
                "base"},
               "LDAP_DEBUG=65535");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("sasl layer: on sd="), std::string::npos) << r.output;
}

TEST_F(Install, BuildTreeKorvldapsearchNeedsNoEnvironmentEither) {
    searches_with_no_environment(KORV_BINARY_DIR "/tools/korvldapsearch/korvldapsearch");
}

// The installed example, built by a CMake project of its own through find_package, runs
// against the server.
TEST_F(Install, CMakeProjectFindsTheMovedPackageAndBuildsTheInstalledExample) {
    const std::string src = *prefix_ + "/share/doc/korvldap/examples";
    const std::string bin = *dir_ + "/example-build";
    std::vector<std::string> configure = {"cmake",
                                          "-S",
                                          src,
                                          "-B",
                                          bin,
                                          "-DCMAKE_PREFIX_PATH=" + *prefix_,
                                          "-DCMAKE_CXX_COMPILER=" KORV_CXX_COMPILER};
    std::string sanitize = KORV_SANITIZE_KIND;
    if (!sanitize.empty())
        configure.push_back("-DCMAKE_CXX_FLAGS=-fsanitize=" +
                            (sanitize == "address" ? std::string("address,undefined") : sanitize));
    CommandResult r = run_command(configure, "", 120000);
    ASSERT_EQ(r.status, 0) << r.output;
    r = run_command({"cmake", "--build", bin}, "", 120000);
    ASSERT_EQ(r.status, 0) << r.output;
    r = run_bare({bin + "/korvldap_example", "127.0.0.1", std::to_string(server_->port()), kPeople,
                  "(uid=*)"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("search: Success (0), 3 entries\n"), std::string::npos) << r.output;
    CommandResult ldd = run_bare({"/usr/bin/ldd", bin + "/korvldap_example"});
    EXPECT_NE(ldd.output.find(*prefix_ + "/lib"), std::string::npos) << ldd.output;
}

} // namespace
