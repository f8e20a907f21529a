// Result-code texts and the per-thread error records of a handle.
#include "ldap_error.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "debug.h"
#include "korv_test_support.h"

namespace {

// A zero-filled valid handle with the locks the error functions and the operation bracket use.
struct Handle {
    // Public, so that tests can read the record list and the operation counter directly. The
    // Handle owns it, and the destructor frees it with its records.
    LDAP *ld;
    // The type applies to the error mutex alone. The lock-failure test passes
    // PTHREAD_MUTEX_ERRORCHECK, with which a second lock by the holder returns an error where
    // another type could block forever.
    explicit Handle(int mutex_type = PTHREAD_MUTEX_DEFAULT) {
        ld = (LDAP *)calloc(1, sizeof(LDAP));
        // The bracketed functions are expected to work on a handle with this mark and to return -1
        // for one marked "EYEDEAD". The eight characters are copied without a terminator.
        memcpy(ld->ld_eyecatcher, "LDAP HDL", 8);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, mutex_type);
        pthread_mutex_init(&ld->ld_err_mutex, &attr);
        // An initialized mutex no longer depends on its attribute object, so that can go at once.
        pthread_mutexattr_destroy(&attr);
        pthread_mutex_init(&ld->ld_mutex, nullptr);
        pthread_cond_init(&ld->ld_op_cond, nullptr);
    }
    ~Handle() {
        // Frees the whole list, including records left behind by threads that have ended. A test
        // that deletes the list itself must set ld_errors to null first.
        ldap_delete_error_msgs(ld->ld_errors);
        pthread_mutex_destroy(&ld->ld_err_mutex);
        pthread_mutex_destroy(&ld->ld_mutex);
        pthread_cond_destroy(&ld->ld_op_cond);
        free(ld);
    }
};

// A file that can't be opened gives an empty string, so the caller's comparison fails without a
// separate error.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What a call writes to the standard error stream.
template <typename F> std::string capture_stderr(F f) {
    std::string dir = korvtest::make_temp_dir("perror");
    std::string path = dir + "/stderr";
    // Flushing first sends text that is already buffered to the real stream, so it can't turn up
    // in the captured file.
    fflush(stderr);
    // The redirection works on descriptor 2 itself and therefore catches whatever f writes there,
    // by stdio or directly. The duplicate kept here is what restores the stream later.
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // Descriptor 2 now keeps the file open, so the first descriptor is no longer needed.
    close(fd);
    f();
    // Has to come before descriptor 2 is restored, or buffered text from f would go to the real
    // stream and be missing from the result.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text = read_file(path);
    korvtest::remove_tree(dir);
    return text;
}

// Pairs a code with its exact text. The result codes and the password policy codes both use it,
// although the two number their texts independently.
struct CodeText {
    int code;
    const char *text;
};

// The order doesn't matter, as the tests scan the table from start to end; 16 stands before 10,
// for example. A code missing here, such as 15 or 121, is expected to give "Unknown error", so a
// new text in the library needs a row here as well.
const CodeText all_codes[] = {
    {0, "Success"},
    {1, "Operations error"},
    {2, "Protocol error"},
    {3, "Timelimit exceeded"},
    {4, "Sizelimit exceeded"},
    {5, "Compare false"},
    {6, "Compare true"},
    {7, "Strong authentication not supported"},
    {8, "Strong authentication required"},
    {9, "Partial results and referral received"},
    {16, "No such attribute"},
    {10, "Referral returned"},
    {11, "Administration limit exceeded"},
    {12, "Critical extension not supported"},
    {13, "Confidentiality is required"},
    {14, "SASL Bind in progress"},
    {17, "Undefined attribute type"},
    {18, "Inappropriate matching"},
    {19, "Constraint violation"},
    {20, "Type or value exists"},
    {21, "Invalid syntax"},
    {32, "No such object"},
    {33, "Alias problem"},
    {34, "Invalid DN syntax"},
    {35, "Object is a leaf"},
    {36, "Alias dereferencing problem"},
    {48, "Inappropriate authentication"},
    {49, "Invalid credentials"},
    {50, "Insufficient access"},
    {51, "DSA is busy"},
    {52, "DSA is unavailable"},
    {53, "DSA is unwilling to perform"},
    {54, "Loop detected"},
    {60, "Sort control missing"},
    {61, "Index range error"},
    {64, "Naming violation"},
    {65, "Object class violation"},
    {66, "Operation not allowed on nonleaf"},
    {67, "Operation not allowed on RDN"},
    {68, "Already exists"},
    {69, "Cannot modify object class"},
    {70, "Results too large"},
    {71, "Affects multiple DSAS"},
    {80, "Unknown error"},
    {81, "Can't contact LDAP server"},
    {82, "Local error"},
    {83, "Encoding error"},
    {84, "Decoding error"},
    {85, "Timed out"},
    {86, "Unknown authentication method"},
    {87, "Bad search filter"},
    {88, "User cancelled operation"},
    {89, "Bad parameter to an ldap routine"},
    {90, "Out of memory"},
    {91, "Connection error"},
    {92, "Not Supported"},
    {93, "Control not found"},
    {94, "No results returned"},
    {95, "More result to return"},
    {96, "URL doesn't begin with ldap://"},
    {97, "URL has no DN (required)"},
    {98, "URL scope string is invalid"},
    {99, "can't allocate memory space"},
    {100, "Client loop"},
    {101, "Referral limit exceeded"},
    {112, "ldap_ssl_client_init successfully called previously in this process."},
    {113, "SSL initialization call failed"},
    {114, "Call ldap_ssl_client_init before attempting to use an ssl connection"},
    {115, "An invalid ssl parameter was previously specified."},
    {116, "Failed to connect to ssl server."},
    {117, "Failed to identify the maximum SSL encryption level for this host."},
    {118, "The SSL library cannot be loaded."},
    {119, "SSL Keyring file not found"},
    {120, "SSL password not specified"},
    {122, "The assertion filter evalues to false or undefined"},
    {128, "No explicit owner found"},
    {129, "Could not obtain lock"},
    {133, "no LDAP servers found"},
    {134, "Truncated DNS results"},
    {135, "Invalid DNS data"},
    {136, "Can't resolve system domain or nameserver"},
    {137, "DNS Configuration file error"},
    {160, "Output buffer overflow"},
    {161, "Input buffer truncated"},
    {162, "Unusable input character"},
    {163, "No codeset point to map to"},
    {176, "NT Registry file not found"},
    {177, "Cannot open NT Registry"},
    {178, "Cannot find NT Registry entry"},
    {192, "Plugin configuration file not opened"},
    {193, "Plugin library not loaded"},
    {194, "Plugin function not resolved"},
    {195, "Plugin library not initialized"},
    {196, "Plugin function could not bind"},
    {208, "gss_init_sec_context failed"},
};

TEST(ErrorText, EveryCodeOfTheTable) {
    for (const CodeText &c : all_codes)
        EXPECT_STREQ(c.text, ldap_err2string(c.code)) << c.code;
}

TEST(ErrorText, CodesOutsideTheTableAreUnknown) {
    // The range goes past both ends of the table, whose highest code is 208, and so takes in the
    // gaps between codes and the negative numbers too. Code 80 is skipped as listed, though its
    // text is the same "Unknown error".
    for (int code = -300; code <= 300; code++) {
        bool listed = false;
        for (const CodeText &c : all_codes)
            listed = listed || c.code == code;
        if (!listed) {
            EXPECT_STREQ("Unknown error", ldap_err2string(code)) << code;
        }
    }
    EXPECT_STREQ("Unknown error", ldap_err2string(0x7fffffff));
    // Written as a subtraction because the lowest int can't be written as a plain int literal.
    // With the line above, it checks both ends of the int range.
    EXPECT_STREQ("Unknown error", ldap_err2string(-0x7fffffff - 1));
}

TEST(ErrorText, PasswordPolicyTexts) {
    // The same number means something else here than in the result table: 1 is a warning, not
    // "Operations error", and 49 is unknown. The texts of 1 and 2 come back with their %ld
    // unfilled, so inserting the number is left to the caller.
    const CodeText cases[] = {
        {0, "Success"},
        {1, "Warning, time before expiration is %ld"},
        {2, "Warning, %ld grace logins remain"},
        {3, "Error, Password has expired"},
        {4, "Error, Account is locked"},
        {5, "Error, Password must be changed after reset"},
        {6, "Error, Password may not be modified"},
        {7, "Error, Must supply old password"},
        {8, "Error, Invalid password syntax"},
        {9, "Error, Password too short"},
        {10, "Error, Password too young"},
        {11, "Error, Password in History"},
        {12, "Unknown error"},
        {-1, "Unknown error"},
        {49, "Unknown error"},
    };
    for (const CodeText &c : cases)
        EXPECT_STREQ(c.text, ldap_pwdpolicy_err2string(c.code)) << c.code;
}

TEST(ErrorText, Err2stringTraces) {
    std::string dir = korvtest::make_temp_dir("err2string");
    std::string path = dir + "/trace.log";
    // Debug level and trace file outlive this test, so the level is saved here and both are put
    // back before the file is read.
    int saved = read_ldap_debug();
    ASSERT_EQ(0, setDebugFileName(path.c_str()));
    write_ldap_debug(1);
    // A negative code shows that the trace prints the number as signed. The password policy
    // function traces its name without the code.
    ldap_err2string(-7);
    ldap_pwdpolicy_err2string(3);
    write_ldap_debug(saved);
    setDebugFileName("stderr");
    std::string text = read_file(path);
    EXPECT_NE(std::string::npos, text.find(" ldap_err2string: err(-7)\n")) << text;
    EXPECT_NE(std::string::npos, text.find(" ldap_pwdpolicy_err2string\n")) << text;
    korvtest::remove_tree(dir);
}

TEST(ErrorState, NoRecordGivesZeroAndNullStrings) {
    Handle h;
    // The junk values prove that the getter stores null itself: an output left untouched would
    // still point at "junk".
    char *matched = (char *)"junk", *text = (char *)"junk";
    EXPECT_EQ(0, ldap_get_lderrno_direct(h.ld, &matched, &text));
    EXPECT_EQ(nullptr, matched);
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(0, ldap_get_errno_direct(h.ld));
    EXPECT_EQ(0, ldap_get_exterror_direct(h.ld));
    // Reading must not create a record, so a thread that only asks for its error leaves the list
    // empty.
    EXPECT_EQ(nullptr, h.ld->ld_errors);
}

TEST(ErrorState, RecordReplacesAndClearsStrings) {
    Handle h;
    ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, 32, "dc=example,dc=com", "no such entry"));
    char *matched, *text;
    EXPECT_EQ(32, ldap_get_lderrno_direct(h.ld, &matched, &text));
    EXPECT_STREQ("dc=example,dc=com", matched);
    EXPECT_STREQ("no such entry", text);
    // The getter hands out strings that the caller owns and must free. The record's own strings
    // are not affected, so it can be changed or read again afterwards.
    free(matched);
    free(text);
    // A string not given becomes null.
    ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, 49, nullptr, "bad password"));
    EXPECT_EQ(49, ldap_get_lderrno_direct(h.ld, &matched, &text));
    EXPECT_EQ(nullptr, matched);
    EXPECT_STREQ("bad password", text);
    free(text);
    ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, 0, nullptr, nullptr));
    EXPECT_EQ(0, ldap_get_lderrno_direct(h.ld, &matched, &text));
    EXPECT_EQ(nullptr, matched);
    EXPECT_EQ(nullptr, text);
    // The record kept its extended error; one record for the thread throughout.
    ASSERT_EQ(0, ldap_set_exterror_direct(h.ld, 210));
    // Code and extended error are set separately: recording 81 must leave the 210 from the line
    // before in place.
    ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, 81, nullptr, nullptr));
    EXPECT_EQ(210, ldap_get_exterror_direct(h.ld));
    EXPECT_EQ(81, ldap_get_errno_direct(h.ld));
    ASSERT_NE(nullptr, h.ld->ld_errors);
    // By now the thread has recorded a code four times and an extended error once, and a null
    // le_next shows that these calls reused one record.
    EXPECT_EQ(nullptr, h.ld->ld_errors->le_next);
    // Output pointers are optional.
    EXPECT_EQ(81, ldap_get_lderrno_direct(h.ld, nullptr, nullptr));
}

// Clearing the thread's code (what every public call does as it begins) from each state a
// record can be in: the reads afterwards are those of a fresh record, the extended error stays,
// and a thread with no record gets none.
TEST(ErrorState, ClearingGivesZeroAndNullStringsFromEveryState) {
    struct Case {
        const char *name;
        // Needed because "no record" and "clear record" agree in the other values; the flag alone
        // tells whether the setters run before the clear.
        bool record; // the thread has a record before the clear
        int code;
        const char *matched, *text;
        int exterror;
    } cases[] = {
        {"no record", false, 0, nullptr, nullptr, 0},
        {"clear record", true, 0, nullptr, nullptr, 0},
        {"code only", true, 49, nullptr, nullptr, 0},
        {"zero code with matched DN", true, 0, "dc=m", nullptr, 0},
        {"zero code with text", true, 0, nullptr, "text", 0},
        {"code and both strings", true, 32, "dc=m", "no such entry", 0},
        {"extended error only", true, 0, nullptr, nullptr, 7},
        {"everything", true, 81, "dc=m", "down", 208},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        if (c.record) {
            // Runs even for an extended error of 0, because the call creates the record. "clear
            // record" thus starts from an existing record whose fields are zero or null.
            ASSERT_EQ(0, ldap_set_exterror_direct(h.ld, c.exterror));
            ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, c.code, c.matched, c.text));
        }
        ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, 0, nullptr, nullptr));
        char *matched = (char *)"junk", *text = (char *)"junk";
        EXPECT_EQ(0, ldap_get_lderrno_direct(h.ld, &matched, &text));
        EXPECT_EQ(nullptr, matched);
        EXPECT_EQ(nullptr, text);
        // Reads through the bracketed form as well, which needs the eyecatcher that Handle writes;
        // the calls around it use the direct forms.
        EXPECT_EQ(0, ldap_get_errno(h.ld));
        EXPECT_EQ(c.exterror, ldap_get_exterror_direct(h.ld));
        // This compares two truth values: a list must exist exactly when the case created a
        // record, so a clear neither adds one nor removes one.
        EXPECT_EQ(c.record, h.ld->ld_errors != nullptr);
        // A code recorded after the clear reads back as always.
        ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, 53, nullptr, "busy"));
        EXPECT_EQ(53, ldap_get_lderrno_direct(h.ld, nullptr, &text));
        EXPECT_STREQ("busy", text);
        free(text);
    }
}

TEST(ErrorState, ExtendedErrorCreatesRecord) {
    Handle h;
    ASSERT_EQ(0, ldap_set_exterror_direct(h.ld, 7));
    EXPECT_EQ(7, ldap_get_exterror_direct(h.ld));
    // A record made just for an extended error must read as code 0, not as an error.
    EXPECT_EQ(0, ldap_get_errno_direct(h.ld));
}

TEST(ErrorState, EachThreadSeesItsOwnRecord) {
    Handle h;
    const int threads = 8, rounds = 200;
    // The workers count failures in an atomic and the main thread checks the sum after the joins,
    // so a broken run gives one failed check and not up to 1600.
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            std::string dn = "cn=thread" + std::to_string(t);
            std::string msg = "text of thread " + std::to_string(t);
            for (int i = 0; i < rounds; i++) {
                // Even threads record 0 and odd ones 49, both with strings, so strings must be
                // kept under a zero code too. Thread 3, for example, must always read 49,
                // "cn=thread3" and 1003.
                int code = t % 2 ? 49 : 0;
                if (ldap_set_lderrno_direct(h.ld, code, dn.c_str(), msg.c_str()) != 0 ||
                    ldap_set_exterror_direct(h.ld, 1000 + t) != 0)
                    failures++;
                char *matched, *text;
                if (ldap_get_lderrno_direct(h.ld, &matched, &text) != code || matched == nullptr ||
                    dn != matched || text == nullptr || msg != text ||
                    ldap_get_exterror_direct(h.ld) != 1000 + t)
                    failures++;
                free(matched);
                free(text);
            }
        });
    for (std::thread &th : pool)
        th.join();
    EXPECT_EQ(0, failures.load());
    // The list can be walked without the lock because the threads have been joined. It must hold 8
    // records, one for each thread and not one for each of the 200 rounds, and they remain after
    // their threads have ended.
    int records = 0;
    for (struct LDAPError *e = h.ld->ld_errors; e != nullptr; e = e->le_next)
        records++;
    EXPECT_EQ(threads, records);
    // The direct forms must leave the operation counter at zero.
    EXPECT_EQ(0u, h.ld->ld_active_ops.load());
    // The main thread has no record of its own.
    EXPECT_EQ(0, ldap_get_errno_direct(h.ld));
}

TEST(ErrorState, BracketedFormsRefuseInvalidAndUnbindingHandles) {
    Handle h;
    ASSERT_EQ(0, ldap_set_lderrno(h.ld, 50, "dc=m", "denied"));
    EXPECT_EQ(50, ldap_get_errno(h.ld));
    EXPECT_EQ(0, ldap_get_exterror(h.ld));
    // Each bracketed call has to give back what it added to the counter, or the handle would look
    // busy for good.
    EXPECT_EQ(0u, h.ld->ld_active_ops.load());

    LDAP *null_ld = nullptr;
    LDAP *bad = (LDAP *)calloc(1, sizeof(LDAP));
    memcpy(bad->ld_eyecatcher, "EYEDEAD", 7);
    Handle unbinding;
    // Stands for a handle whose unbind has begun: the mark is still valid, and the counter alone
    // makes the calls refuse it.
    unbinding.ld->ld_active_ops = LDAP_OPS_UNBINDING;
    for (LDAP *ld : {null_ld, bad, unbinding.ld}) {
        EXPECT_EQ(-1, ldap_get_errno(ld));
        EXPECT_EQ(-1, ldap_get_exterror(ld));
        EXPECT_EQ(-1, ldap_set_lderrno(ld, 1, nullptr, nullptr));
        char *matched = (char *)"junk", *text = (char *)"junk";
        EXPECT_EQ(-1, ldap_get_lderrno(ld, &matched, &text));
        EXPECT_EQ(nullptr, matched);
        EXPECT_EQ(nullptr, text);
        // A refused handle prints nothing at all, not even the prefix or "Success".
        EXPECT_EQ("", capture_stderr([&] { ldap_perror(ld, "p"); }));
    }
    // The counter must hold exactly the same value afterwards, so a refused call may not leave its
    // own count in it.
    EXPECT_EQ(LDAP_OPS_UNBINDING, unbinding.ld->ld_active_ops.load());
    EXPECT_EQ(nullptr, unbinding.ld->ld_errors);
    free(bad);
    // The handle still has the code 50 recorded at the start, since refused calls on other handles
    // don't touch it. The prefix is repeated on each of the three lines.
    EXPECT_EQ("p: Insufficient access\np: matched: dc=m\np: additional info: denied\n",
              capture_stderr([&] { ldap_perror(h.ld, "p"); }));
}

TEST(ErrorState, ThreadAKeeps49WhileThreadBRecords0) {
    Handle h;
    ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, 49, "", "invalid credentials"));
    std::thread b([&] {
        // Thread B has recorded nothing yet and must read 0, although the handle already holds a
        // 49 from the other thread.
        EXPECT_EQ(0, ldap_get_errno_direct(h.ld));
        ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, 0, nullptr, nullptr));
        EXPECT_EQ(0, ldap_get_errno_direct(h.ld));
    });
    // Joining first makes sure that B has recorded its 0 before the 49 is read back.
    b.join();
    EXPECT_EQ(49, ldap_get_errno_direct(h.ld));
}

TEST(ErrorState, LockFailureGives129AndRecordsNothing) {
    // The error-checking type makes the failure repeatable from one thread, without a second
    // thread or timing.
    Handle h(PTHREAD_MUTEX_ERRORCHECK);
    std::string dir = korvtest::make_temp_dir("errlock");
    std::string path = dir + "/trace.log";
    int saved = read_ldap_debug();
    ASSERT_EQ(0, setDebugFileName(path.c_str()));
    write_ldap_debug(0x8000);
    // Recorded while locking still works, so that the reads after the unlock can show that the
    // failed calls changed nothing.
    ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, 32, "dc=x", "old"));
    // Locking again from the holder fails with EDEADLK.
    ASSERT_EQ(0, pthread_mutex_lock(&h.ld->ld_err_mutex));
    EXPECT_EQ(129, ldap_set_lderrno_direct(h.ld, 49, "dc=y", "new"));
    EXPECT_EQ(129, ldap_set_exterror_direct(h.ld, 5));
    // Even without the lock the getter must null its outputs, so a caller may free them whatever
    // the result.
    char *matched = (char *)"junk", *text = (char *)"junk";
    EXPECT_EQ(129, ldap_get_lderrno_direct(h.ld, &matched, &text));
    EXPECT_EQ(nullptr, matched);
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(129, ldap_get_errno_direct(h.ld));
    EXPECT_EQ(129, ldap_get_exterror_direct(h.ld));
    ASSERT_EQ(0, pthread_mutex_unlock(&h.ld->ld_err_mutex));
    EXPECT_EQ(32, ldap_get_lderrno_direct(h.ld, &matched, &text));
    EXPECT_STREQ("dc=x", matched);
    EXPECT_STREQ("old", text);
    free(matched);
    free(text);
    EXPECT_EQ(0, ldap_get_exterror_direct(h.ld));
    write_ldap_debug(saved);
    setDebugFileName("stderr");
    std::string trace = read_file(path);
    // Five failed calls, each traced with its source line.
    int traced = 0;
    std::stringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        // %n stores how many characters were read and isn't counted in sscanf's result, hence 2
        // for two numbers. Comparing it with the rest of the line proves that nothing follows
        // errno. The source line is read but not compared, so edits to the library source don't
        // break the test.
        const char *pattern =
            "Error in pthread_mutex_lock at File src/libraries/libldap/ldap_error, Line %d, "
            "errno %d%n";
        // The message starts after a prefix of the trace line, so the match begins where "Error
        // in" is found.
        size_t at = line.find("Error in");
        int source_line = 0, err = 0, end = 0;
        ASSERT_NE(std::string::npos, at) << line;
        ASSERT_EQ(2, sscanf(line.c_str() + at, pattern, &source_line, &err, &end)) << line;
        EXPECT_EQ(line.size() - at, (size_t)end) << line;
        EXPECT_EQ(EDEADLK, err);
        traced++;
    }
    // The two setters and three getters called under the lock give one line each. The calls after
    // the unlock succeed and must add none.
    EXPECT_EQ(5, traced) << trace;
    korvtest::remove_tree(dir);
}

TEST(ErrorState, DeleteReleasesEveryRecord) {
    Handle h;
    ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, 1, "m", "t"));
    // Recording from a second thread puts two records in the list, so the delete has to follow
    // le_next and not stop at the first.
    std::thread other([&] { ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, 2, "m2", "t2")); });
    other.join();
    ldap_delete_error_msgs(h.ld->ld_errors);
    // Without this, the destructor of Handle would free the same list again. The call after it
    // shows that a null list is accepted.
    h.ld->ld_errors = nullptr;
    ldap_delete_error_msgs(nullptr);
}

TEST(Perror, PrintsCodeMatchedDnAndText) {
    // The code's text always comes first. The matched DN and the additional text each get a line
    // only when they are neither null nor empty, so {49, "", ""} and {49, nullptr, nullptr} print
    // the same single line.
    struct Case {
        int code;
        const char *matched;
        const char *text;
        const char *expected;
    } cases[] = {
        {32, "dc=example,dc=com", "entry missing",
         "search: No such object\nsearch: matched: dc=example,dc=com\n"
         "search: additional info: entry missing\n"},
        {49, "", "", "search: Invalid credentials\n"},
        {49, nullptr, nullptr, "search: Invalid credentials\n"},
        {81, nullptr, "connect failed",
         "search: Can't contact LDAP server\n"
         "search: additional info: connect failed\n"},
        {34, "o=x", nullptr, "search: Invalid DN syntax\nsearch: matched: o=x\n"},
        {4711, nullptr, nullptr, "search: Unknown error\n"},
    };
    for (const Case &c : cases) {
        Handle h;
        ASSERT_EQ(0, ldap_set_lderrno_direct(h.ld, c.code, c.matched, c.text));
        EXPECT_EQ(c.expected, capture_stderr([&] { ldap_perror_direct(h.ld, "search"); }));
    }
    // With no record the code reads as 0, which prints as "Success".
    Handle fresh;
    EXPECT_EQ("x: Success\n", capture_stderr([&] { ldap_perror_direct(fresh.ld, "x"); }));
}

} // namespace
