// The plug-in configuration file and registration: line syntax, exact keys, locating the file,
// loading with the ".so" rule, the initialisation function and its failures, and queries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "korv_test_support.h"
#include "ldap_plugin.h"

namespace {

// KORV_BINARY_DIR has to be a string literal from the build, as the compiler joins it to the text
// after it.
const std::string plugin_dir = KORV_BINARY_DIR "/tests/plugins";

// Makes a missing field visible in the joined text and different from an empty one. Building a
// std::string from a null pointer would be undefined.
std::string or_null(const char *s) {
    return s != nullptr ? s : "<null>";
}

TEST(ConfLine, FieldsArgumentsAndIgnoredLines) {
    // The expected fields are joined with "|" so that one comparison checks all six. Blanks and
    // tabs separate fields, runs of them count once, and leading blanks and a missing newline do
    // no harm. The arguments may contain a space, but a tab ends them: "user=a realm=R" is kept
    // and the word after the tab dropped. Lines with fewer than four fields, comments and empty
    // lines give 1.
    struct Case {
        const char *line;
        int rc;
        const char *fields; // keyword|type|name|path|init|args
    } cases[] = {
        {"plugin sasl GSSAPI /usr/lib/libg.sl\n", 0,
         "plugin|sasl|GSSAPI|/usr/lib/libg.sl|<null>|<null>"},
        {"plugin\tsasl  DIGEST-MD5 /p/l.so my_init\n", 0,
         "plugin|sasl|DIGEST-MD5|/p/l.so|my_init|<null>"},
        {"plugin sasl X /p/l.so init  user=a realm=R\tignored\n", 0,
         "plugin|sasl|X|/p/l.so|init|user=a realm=R"},
        {"  plugin sasl X /p/l.so", 0, "plugin|sasl|X|/p/l.so|<null>|<null>"},
        {"plugin sasl GSSAPI\n", 1, nullptr},
        {"# plugin sasl GSSAPI /usr/lib/libg.so\n", 1, nullptr},
        {"\n", 1, nullptr},
        {"", 1, nullptr},
    };
    for (const Case &c : cases) {
        // Left uninitialised on purpose of the check below: its fields are read only when the line
        // was accepted.
        LDAPConfEntry e;
        ASSERT_EQ(ldap_process_conf_linedata(&e, c.line), c.rc) << c.line;
        if (c.rc != 0)
            continue;
        std::string got = or_null(e.ce_keyword) + "|" + or_null(e.ce_type) + "|" +
                          or_null(e.ce_name) + "|" + or_null(e.ce_path) + "|" + or_null(e.ce_init) +
                          "|" + or_null(e.ce_args);
        EXPECT_EQ(got, c.fields) << c.line;
        // Released last, after the fields have been joined and compared; no other field is freed
        // separately.
        free(e.ce_text);
    }
}

TEST(ConfFile, EntriesInFileOrderWithExactKeysAndLongLinesReadInPieces) {
    std::string text = "# comment\n"
                       "plugin sasl GSSAPI /a/libg.so\n"
                       "plugin sasl THREE\n"
                       "plugin sasl GSSAPI /b/second.so\n"
                       "plugin sasl DIGEST-MD5 /a/libd.so\n";
    // 600 octets: the first 511 are one line (too few fields), the rest another.
    text += std::string(511, 'x') + " plugin sasl LONG /c/l.so\n";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    LDAPLinkList conf = {};
    ASSERT_EQ(ldap_process_conf_data(f, &conf), 0);
    fclose(f);
    // The four are both GSSAPI lines, DIGEST-MD5 and LONG. The comment, the THREE line with only
    // three fields and the piece made of x are skipped without stopping the read.
    EXPECT_EQ(ldap_link_count(&conf), 4);

    LDAPConfEntry *e = ldap_conf_entry_get(&conf, "plugin", "sasl", "GSSAPI");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->ce_path, "/a/libg.so"); // the first of two lines for one key
    // Each of the three parts of the key is tried in the wrong case once, so a comparison that
    // ignored case in just one of them would be caught.
    EXPECT_EQ(ldap_conf_entry_get(&conf, "plugin", "sasl", "gssapi"), nullptr);
    EXPECT_EQ(ldap_conf_entry_get(&conf, "Plugin", "sasl", "GSSAPI"), nullptr);
    EXPECT_EQ(ldap_conf_entry_get(&conf, "plugin", "SASL", "GSSAPI"), nullptr);
    e = ldap_conf_entry_get(&conf, "plugin", "sasl", "LONG");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->ce_path, "/c/l.so");
    ldap_conf_free(&conf);
}

// Without a file there, the one installed with the library (for a program of the build tree,
// the build tree's) is found.
TEST(ConfFile, FoundInTheDirectoryOfZunldapConfBeforeTheOneBesideTheLibrary) {
    std::string dir = korvtest::make_temp_dir("conf");
    setenv("ZUNLDAP_CONF", dir.c_str(), 1);
    char *beside = ldap_locate_conf_file(); // the directory holds no file yet
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(std::string(beside), KORV_BINARY_DIR "/zunldap.conf");
    free(beside);
    korvtest::write_file(dir + "/zunldap.conf", "plugin sasl X /p/x.so\n");
    char *path = ldap_locate_conf_file();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), dir + "/zunldap.conf");
    free(path);
    FILE *f = ldap_open_conf_file();
    ASSERT_NE(f, nullptr);
    fclose(f);
    unsetenv("ZUNLDAP_CONF");
    korvtest::remove_tree(dir);
}

// The recorder plug-in's record, read through this process's own handle on the same library.
void *recorder() {
    // Opening a library that is already loaded returns the same instance, so the counters read
    // here are the ones the registration changed. The static keeps it open for the whole run, so
    // they are not lost between tests.
    static void *h = dlopen((plugin_dir + "/libkorv_test_recorder.so").c_str(), RTLD_NOW);
    return h;
}

int recorder_inits() {
    // dlsym returns a plain pointer, which has to be cast to the function's exact signature before
    // the call.
    return reinterpret_cast<int (*)(char)>(dlsym(recorder(), "korv_recorder_count"))('i');
}

std::string recorder_init_ids() {
    return reinterpret_cast<const char *(*)(int)>(dlsym(recorder(), "korv_recorder_ids"))(1);
}

TEST(Registration, SlPathLoadsTheSoLibraryAndCallsLdapPluginInitWithTypeAndTable) {
    // The path ends in .sl, while recorder() opens the .so file. The call recorded there therefore
    // proves that the registration turned the ending into .so.
    std::string path = plugin_dir + "/libkorv_test_recorder.sl";
    // The order is type, name, path, init function, arguments. With a null init function the
    // default name ldap_plugin_init is used. The casts are needed because the fields are plain
    // char pointers.
    LDAPPluginInfo info = {const_cast<char *>("sasl"), const_cast<char *>("REG-SL"), path.data(),
                           nullptr, nullptr};
    ASSERT_EQ(ldap_register_plugin(&info), 0);
    EXPECT_EQ(ldap_is_plugin_registered("sasl", "REG-SL"), 1);
    EXPECT_EQ(ldap_is_plugin_registered("sasl", "reg-sl"), 0);
    EXPECT_EQ(recorder_init_ids(), "101 19279"); // the type, then the library's table
    // Taken after the registration as a base: the count is process-wide, so only its change from
    // here on means anything.
    int inits = recorder_inits();

    LDAPPluginUse use;
    // A successful lookup fills use with data that has to be released by ldap_plugin_use_free.
    ASSERT_EQ(ldap_plugin_lookup("REG-SL", &use), 0);
    EXPECT_NE(use.pu_bind, nullptr);
    EXPECT_STREQ(use.pu_name, "REG-SL");
    EXPECT_EQ(use.pu_args, nullptr);
    ldap_plugin_use_free(&use);
    EXPECT_EQ(recorder_inits(), inits); // a registered plug-in is not initialised again

    // Registering again without force only initialises it again, from its own library even
    // when another library was loaded after it.
    std::string other = plugin_dir + "/libkorv_test_no_bind.so";
    LDAPPluginInfo later = {const_cast<char *>("sasl"), const_cast<char *>("REG-LATER"),
                            other.data(), nullptr, nullptr};
    ASSERT_EQ(ldap_register_plugin(&later), 0);
    // The 0 means without force. If the last library loaded were initialised by mistake, the
    // recorder's count would stay where it was and the check for inits + 1 would fail.
    ASSERT_EQ(ldap_register_plugin_direct(&info, 0), 0);
    EXPECT_EQ(recorder_inits(), inits + 1);
}

TEST(Registration, FailuresGiveTheirCodesAndRegisterNothing) {
    // The codes tell how far the registration got: 193 when the library cannot be loaded, 194 when
    // it has no init function, whether the default or a named one, and 195 when that function
    // reports failure.
    struct Case {
        const char *name;
        std::string path;
        const char *init;
        int rc;
    } cases[] = {
        {"REG-MISSING", plugin_dir + "/libkorv_nowhere.so", nullptr, 193},
        {"REG-NOINIT", plugin_dir + "/libkorv_test_no_init.so", nullptr, 194},
        {"REG-OTHERINIT", plugin_dir + "/libkorv_test_recorder.so", "no_such_init", 194},
        {"REG-INITFAILS", plugin_dir + "/libkorv_test_init_fails.so", nullptr, 195},
    };
    // The reference is not const because path.data() must give a writable char pointer for the
    // record.
    for (Case &c : cases) {
        LDAPPluginInfo info = {const_cast<char *>("sasl"), const_cast<char *>(c.name),
                               c.path.data(), const_cast<char *>(c.init), nullptr};
        EXPECT_EQ(ldap_register_plugin(&info), c.rc) << c.name;
        // A failed registration must leave no entry behind, or a later lookup would find a plug-in
        // that was never initialised.
        EXPECT_EQ(ldap_is_plugin_registered("sasl", c.name), 0) << c.name;
    }
    LDAPPluginInfo no_path = {const_cast<char *>("sasl"), const_cast<char *>("X"), nullptr, nullptr,
                              nullptr};
    // A missing path is refused as a bad argument, with 89 and not the 193 of a library that
    // cannot be loaded.
    EXPECT_EQ(ldap_register_plugin(&no_path), 89);
}

TEST(Registration, PluginWithoutBindFunctionIsRegisteredWithoutOne) {
    std::string path = plugin_dir + "/libkorv_test_no_bind.so";
    LDAPPluginInfo info = {const_cast<char *>("sasl"), const_cast<char *>("REG-NOBIND"),
                           path.data(), nullptr, nullptr};
    ASSERT_EQ(ldap_register_plugin(&info), 0);
    LDAPPluginUse use;
    // The lookup succeeds although there is no bind function, so a caller has to test pu_bind for
    // null before calling it.
    ASSERT_EQ(ldap_plugin_lookup("REG-NOBIND", &use), 0);
    EXPECT_EQ(use.pu_bind, nullptr);
    ldap_plugin_use_free(&use);
}

TEST(Query, CopiesOfEveryRegisteredPluginAndNullAfterRelease) {
    std::string path = plugin_dir + "/libkorv_test_recorder.so";
    LDAPPluginInfo info = {const_cast<char *>("sasl"), const_cast<char *>("QUERIED"), path.data(),
                           const_cast<char *>("ldap_plugin_init"), const_cast<char *>("a=1 b=2")};
    ASSERT_EQ(ldap_register_plugin(&info), 0);
    ASSERT_EQ(ldap_register_plugin(&info), 0); // forced again: replaced, not added
    LDAPPluginInfo **all = nullptr;
    ASSERT_EQ(ldap_query_plugin(&all), 0);
    ASSERT_NE(all, nullptr);
    int found = 0;
    // The array ends with a null pointer. Plug-ins registered by earlier tests in the same process
    // can be in it as well, so the loop picks its own by name and does not rely on the total.
    for (LDAPPluginInfo **p = all; *p != nullptr; p++) {
        if (strcmp((*p)->pi_name, "QUERIED") != 0)
            continue;
        found++;
        EXPECT_STREQ((*p)->pi_type, "sasl");
        EXPECT_EQ(std::string((*p)->pi_path), path);
        EXPECT_STREQ((*p)->pi_init, "ldap_plugin_init");
        EXPECT_STREQ((*p)->pi_args, "a=1 b=2");
        // Compares addresses: the record holds its own copy of the name, not the pointer the
        // caller registered.
        EXPECT_NE((*p)->pi_name, info.pi_name);
    }
    // One entry after two registrations of the same type and name shows that the second replaced
    // the first.
    EXPECT_EQ(found, 1);
    // Takes the address of the pointer so that it can set it to null after the release, which the
    // next line checks.
    EXPECT_EQ(ldap_free_query_plugin(&all), 0);
    EXPECT_EQ(all, nullptr);
    EXPECT_EQ(ldap_query_plugin(nullptr), 89);
    // The query holds no lock after it returns: a registration goes through at once.
    ASSERT_EQ(ldap_query_plugin(&all), 0);
    // The result of the query is still held while the plug-in is registered again, and it is freed
    // only afterwards. A lock kept until that free would block here.
    EXPECT_EQ(ldap_register_plugin(&info), 0);
    ldap_free_query_plugin(&all);
}

} // namespace
