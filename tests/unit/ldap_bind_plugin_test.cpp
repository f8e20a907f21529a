// The plug-in path of SASL binds, with test plug-ins that need no server: the rows of the block
// a plug-in receives, GSSAPI's second initialisation, status and extended error, the failures
// of registration as bind results, the clean-up call at teardown, and one registration for
// many threads binding at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_options.h"
#include "ldap_plugin.h"
#include "ldap_unbind.h"
#include "sasl_fixture.h"

namespace {

// Nobody listens there: these plug-ins never talk to a server.
char kHost[] = "127.0.0.1";

// Registers seven plug-in lines once for the whole suite and reads back what the recorder plug-in
// saw, through functions looked up in its shared object. The recorder's counters last longer than
// a single test, so tests compare a count with one taken earlier instead of expecting an absolute
// number.
class BindPlugin : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string rec = korvtest::test_plugin_path("recorder");
        // Swaps the last three characters of the path, so x.so becomes x.sl. RECORD is configured
        // with this name but its values are read through recorder_, which is opened by the
        // unchanged path, so both names have to lead to the same loaded object.
        std::string rec_sl = rec.substr(0, rec.size() - 3) + ".sl";
        conf_ = new korvtest::PluginConf({
            "plugin sasl RECORD " + rec_sl + " ldap_plugin_init rc=0 one two",
            "plugin sasl RECFAIL " + rec + " ldap_plugin_init rc=49",
            "plugin sasl GSSAPI " + rec + " ldap_plugin_init rc=82 status=2 ext=77",
            "plugin sasl RECCONC " + rec,
            "plugin sasl INITFAIL " + korvtest::test_plugin_path("init_fails"),
            "plugin sasl NOINIT " + korvtest::test_plugin_path("no_init"),
            "plugin sasl NOBIND " + korvtest::test_plugin_path("no_bind"),
        });
        // Opening an object that is already loaded gives a handle to the same copy, so the data
        // read through recorder_ is the data the plug-in writes when the library calls it.
        // RTLD_NOW makes an unresolved function fail here and not in the middle of a test.
        recorder_ = dlopen(rec.c_str(), RTLD_NOW);
        ASSERT_NE(recorder_, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        dlclose(recorder_);
        delete conf_;
    }

    // The recorder lists its row ids as text separated by blanks. Putting them in a set drops
    // order and repeats, so a comparison checks just which rows were present. With 0 the ids are
    // those of the bind's block, with 1 those of the block given to the initialisation.
    static std::set<int> ids(int of_init = 0) {
        std::istringstream in(call<const char *(*)(int)>("korv_recorder_ids")(of_init));
        std::set<int> s;
        for (int id; in >> id;)
            s.insert(id);
        return s;
    }
    static std::string value(int id) {
        return call<const char *(*)(int)>("korv_recorder_value")(id);
    }
    static const void *pointer(int id) {
        return call<const void *(*)(int)>("korv_recorder_pointer")(id);
    }
    static int count(char what) {
        return call<int (*)(char)>("korv_recorder_count")(what);
    }
    // F must match the signature of the plug-in's function exactly, since the compiler cannot
    // check a cast from dlsym. The result is not tested for null, so a misspelt name crashes at
    // the call.
    template <typename F> static F call(const char *name) {
        return reinterpret_cast<F>(dlsym(recorder_, name));
    }

    static korvtest::PluginConf *conf_;
    static void *recorder_;
};

korvtest::PluginConf *BindPlugin::conf_;
void *BindPlugin::recorder_;

TEST_F(BindPlugin, BlockHoldsThePartRowsOfItsMechanismAndTheLibraryTable) {
    LDAP *ld = ldap_init(kHost, 1);
    ASSERT_NE(ld, nullptr);
    char pw[] = "s3cret";
    berval cred = {6, pw};
    EXPECT_EQ(ldap_sasl_bind_s(ld, "uid=x,o=y", "RECORD", &cred, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ids(), (std::set<int>{101, 102, 103, 106, 107, 201, 202, 204, 205, 206,
                                    LDAP_PB_KORV_FUNCS, LDAP_PB_KORV_SSF}));
    EXPECT_EQ(value(LDAP_PB_BIND_DN), "uid=x,o=y");
    EXPECT_EQ(value(LDAP_PB_BIND_MECHANISM), "RECORD");
    EXPECT_EQ(value(LDAP_PB_BIND_CRED), "s3cret");
    EXPECT_EQ(value(LDAP_PB_PLUGIN_TYPE), "RECORD");
    EXPECT_EQ(value(LDAP_PB_PLUGIN_ARGC), "3");
    EXPECT_EQ(value(LDAP_PB_PLUGIN_ARGV), "rc=0|one|two");
    EXPECT_EQ(value(LDAP_PB_HOST), "127.0.0.1");
    EXPECT_EQ(value(LDAP_PB_KORV_FUNCS), std::to_string(LDAP_PLUGIN_FUNCS_VERSION));
    EXPECT_EQ(value(LDAP_PB_KORV_SSF), "0"); // in clear
    EXPECT_EQ(pointer(LDAP_PB_LD), ld);
    EXPECT_EQ(ldap_get_errno(ld), 0);
    ldap_unbind(ld);
}

TEST_F(BindPlugin, GssapiInitialisesAgainAndHandsQopStatusAndExtendedErrorWithoutDn) {
    LDAP *ld = ldap_init(kHost, 1);
    ASSERT_NE(ld, nullptr);
    int qop = 3;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_GSSAPI_QOP, &qop), 0);
    int inits = count('i');
    EXPECT_EQ(ldap_sasl_bind_s(ld, "uid=ignored", "GSSAPI", nullptr, nullptr, nullptr, nullptr),
              82);
    EXPECT_GE(count('i'), inits + 1);
    EXPECT_EQ(ids(1), std::set<int>{}); // the second initialisation gets the empty block
    // ... under the initialisation function's name, as the first one.
    EXPECT_STREQ(call<const char *(*)(void)>("korv_recorder_init_name")(), "ldap_plugin_init");
    EXPECT_EQ(ids(), (std::set<int>{101, 102, 103, 106, 107, 202, 204, 205, 206, 208, 310,
                                    LDAP_PB_KORV_FUNCS, LDAP_PB_KORV_SSF, LDAP_PB_KORV_GSSAPI_DN}));
    // No row 201: the DN's words (security properties, nocanon) come under the library's row.
    EXPECT_EQ(value(LDAP_PB_GSSAPI_QOP), "3");
    EXPECT_EQ(pointer(LDAP_PB_GSSAPI_STATUS), &ld->ld_gssapi_status);
    int status = 0;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_GSSAPI_STATUS, &status), 0);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(ldap_get_exterror(ld), 77);
    EXPECT_EQ(ldap_get_errno(ld), 82);

    // Asynchronous, a result that is not negative is the bind's message id.
    int id = -1;
    EXPECT_EQ(ldap_sasl_bind_call_plugin(ld, nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr,
                                         1, &id),
              0);
    EXPECT_EQ(id, 82);
    EXPECT_EQ(ldap_sasl_bind_call_plugin(ld, nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr,
                                         1, nullptr),
              89);
    ldap_unbind(ld);
}

TEST_F(BindPlugin, ResultsOfThePluginPathForEachKindOfPlugin) {
    struct Case {
        const char *mechanism;
        int rc;
    } cases[] = {
        {"RECFAIL", 49}, // the plug-in's code ends the bind
        {"INITFAIL", 195}, {"NOINIT", 194},
        {"NOBIND", 12}, // then the bind goes to the server itself
        {"gssapi", 12}, // the key is exact: GSSAPI's line is not gssapi's
        {"UNLISTED", 12},
    };
    LDAP *ld = ldap_init(kHost, 1);
    ASSERT_NE(ld, nullptr);
    for (const Case &c : cases) {
        EXPECT_EQ(ldap_sasl_bind_call_plugin(ld, nullptr, c.mechanism, nullptr, nullptr, nullptr,
                                             nullptr, 0, nullptr),
                  c.rc)
            << c.mechanism;
        // One handle serves all the cases, so each result must also replace the error code that
        // the previous case left in it.
        EXPECT_EQ(ldap_get_errno(ld), c.rc) << c.mechanism;
    }
    // The full bind returns the plug-in's 49 too. Had it gone on to the server, it would have met
    // a connection failure, as nothing listens on that port.
    EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, "RECFAIL", nullptr, nullptr, nullptr, nullptr), 49);
    ldap_unbind(ld);
}

TEST_F(BindPlugin, ReleasingTheHandleCallsTheCleanUpOfTheLastBindOnce) {
    LDAP *ld = ldap_init(kHost, 1);
    ASSERT_NE(ld, nullptr);
    int before = count('c');
    for (int i = 0; i < 3; i++) // each bind's block replaces the one before
        ASSERT_EQ(ldap_sasl_bind_s(ld, nullptr, "RECORD", nullptr, nullptr, nullptr, nullptr), 0);
    // Replacing a block does not run the clean-up of the bind it belonged to: after three binds
    // the count is unchanged, and the release of the handle adds 1, not 3.
    EXPECT_EQ(count('c'), before);
    ldap_unbind(ld);
    EXPECT_EQ(count('c'), before + 1);
}

// No other test binds with RECCONC, so the plug-in is still unregistered when the threads start.
// That makes its first registration the thing they race for.
TEST_F(BindPlugin, ThreadsBindingAtOnceRegisterThePluginOnce) {
    constexpr int kThreads = 8;
    LDAP *shared = ldap_init(kHost, 1);
    ASSERT_NE(shared, nullptr);
    std::vector<LDAP *> own;
    for (int i = 0; i < kThreads; i++) {
        own.push_back(ldap_init(kHost, 1));
        ASSERT_NE(own.back(), nullptr);
    }
    int inits = count('i');
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Sixteen threads: numbers 0 to 7 use a handle of their own and 8 to 15 share one, which
    // covers a race between handles as well as within one. The index is captured by value because
    // the loop goes on changing it.
    for (int i = 0; i < 2 * kThreads; i++)
        threads.emplace_back([&, i] {
            // Threads wait here until all of them exist. Without this gate the first could finish
            // its registration before the last was created.
            while (!go)
                std::this_thread::yield();
            LDAP *ld = i < kThreads ? own[i] : shared;
            if (ldap_sasl_bind_s(ld, nullptr, "RECCONC", nullptr, nullptr, nullptr, nullptr) == 0)
                ok++;
        });
    go = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(ok, 2 * kThreads);
    // Exactly one more, in contrast to GSSAPI, which is initialised again for its bind.
    EXPECT_EQ(count('i'), inits + 1);
    LDAPPluginInfo **all = nullptr;
    ASSERT_EQ(ldap_query_plugin(&all), 0);
    int registered = 0;
    // The array ends with a null pointer, and the pointer to it is tested too in case the query
    // left it null. Each entry named RECCONC adds 1, so a double registration would give 2.
    for (LDAPPluginInfo **p = all; p != nullptr && *p != nullptr; p++)
        registered += strcmp((*p)->pi_name, "RECCONC") == 0;
    ldap_free_query_plugin(&all);
    EXPECT_EQ(registered, 1);
    for (LDAP *ld : own)
        ldap_unbind(ld);
    ldap_unbind(shared);
}

} // namespace
