// Trace lines, timestamps, the hexadecimal dump and locked environment access.
#include "debug.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korv_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The leak sanitizer keeps this switch per thread: allocations the calling thread makes between
// the two calls are not reported as leaks. Without the address sanitizer both macros expand to
// nothing.
#define LSAN_DISABLE() __lsan_disable()
#define LSAN_ENABLE() __lsan_enable()
#else
#define LSAN_DISABLE()
#define LSAN_ENABLE()
#endif

namespace {

// A missing file and an empty one both give an empty string, so a test expecting no output cannot
// tell the two apart.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The final newline adds no empty entry, and a last line without a newline still counts, so the
// size of the result can be compared with the number of traced lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}

// Holds the kernel's number of the calling thread, so it matches only lines traced by that same
// thread. Tests that read lines of other threads or processes parse the number instead.
std::string tid_prefix() {
    return "T" + std::to_string((int)syscall(SYS_gettid)) + " ";
}

// A trace line without the timestamp that comes before the thread number while timestamps are
// on (timestamps hold no blanks).
std::string without_stamp(const std::string &line) {
    // The stamps start with a digit, so a leading T means that the thread number comes first and
    // there is nothing to cut.
    if (line.rfind("T", 0) == 0)
        return line;
    size_t blank = line.find(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

// The text with every digit replaced by 9, to compare texts of varying numbers with a template.
std::string masked(std::string text) {
    // The number of digits is kept, so 7 and 17 still differ. Thread numbers and digits in the
    // message are masked too, which is why both sides of a comparison must pass through here.
    for (char &c : text)
        if (c >= '0' && c <= '9')
            c = '9';
    return text;
}

// Null removes the variable, while an empty string leaves it set but empty; several tables below
// depend on that difference.
void set_env(const char *name, const char *value) {
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Sends the trace stream to a fresh file and restores level and stream afterwards.
class Trace : public ::testing::Test {
  protected:
    // A fatal failure here makes the framework skip the test body but still run TearDown, so the
    // level is saved before the stream is switched.
    void SetUp() override {
        dir = korvtest::make_temp_dir("debug");
        path = dir + "/trace.log";
        saved_level = read_ldap_debug();
        ASSERT_EQ(0, setDebugFileName(path.c_str()));
    }
    void TearDown() override {
        write_ldap_debug(saved_level);
        // The stream leaves the trace file before the directory that holds it is deleted.
        setDebugFileName("stderr");
        korvtest::remove_tree(dir);
    }
    std::string output() {
        return read_file(path);
    }
    std::string dir, path;
    int saved_level = 0;
};

// Timestamps go before the thread number in each of the six formats; "LDAP_DEBUG_TIME" other
// than the exact "FALSE" keeps them, "FALSE" removes them for good, so this test runs all
// stamped cases itself.
TEST_F(Trace, LinePrefixWithEachTimestampFormatThenWithout) {
    const char *tz = getenv("TZ");
    // The text is copied because the setenv calls below may invalidate what getenv returned;
    // afterwards the old pointer is only tested for null.
    std::string saved_tz = tz != nullptr ? tz : "";
    // POSIX zone strings count westward, so "-2" means two hours east of UTC and the stamps end in
    // "+2:00".
    setenv("TZ", "<+0200>-2", 1); // fixed offset, no daylight saving time
    tzset();
    write_ldap_debug(0xFFFF);
    struct Case {
        const char *env;
        const char *stamp; // digits written as 9
    } cases[] = {
        {"Legacy", "999:99:99:99"},
        {"Default", "9999-99-99T99:99:99.999999+9:99"},
        {"Epoch", "9999999999.999999"},
        {"GeneralizedTime", "99999999999999.999999Z"},
        {"utc", "9999-99-99T99:99:99.999999Z"},
        {"Audit", "9999-99-99-99:99:99.999999+9:99"},
        {nullptr, "9999-99-99T99:99:99.999999+9:99"},
    };
    for (const Case &c : cases) {
        set_env("WEMO_TIMESTAMP_FORMAT", c.env);
        // The argument 1 makes the library read the variable again; with 0 it would keep the
        // format it found earlier.
        GetTimestampFormat(1);
        PrintDebug(LDAP_TRC_API, "stamped %s\n", c.env != nullptr ? c.env : "unset");
    }
    // The longest stamp: audit format, daylight saving time all year, a two-digit offset.
    setenv("TZ", "<+10>-10<+11>,J1/0,J365/25", 1);
    // Standard time is +10 and daylight saving time +11. The latter runs from day 1 at 0:00 to day
    // 365 at 25:00, so the stamp shows +11:00 whatever the date of the run.
    tzset();
    set_env("WEMO_TIMESTAMP_FORMAT", "Audit");
    GetTimestampFormat(1);
    PrintDebug(LDAP_TRC_API, "longest stamp\n");
    set_env("WEMO_TIMESTAMP_FORMAT", nullptr);
    GetTimestampFormat(1);
    // A variable that was unset must become unset again, not empty, hence the null.
    set_env("TZ", tz != nullptr ? saved_tz.c_str() : nullptr);
    tzset();

    // Lower case is not the exact word, so the line traced after this InitDebug must still carry a
    // stamp.
    set_env("LDAP_DEBUG_TIME", "false");
    InitDebug();
    PrintDebug(LDAP_TRC_API, "still stamped\n");
    set_env("LDAP_DEBUG_TIME", "FALSE");
    InitDebug();
    // The variable is gone before the next lines are traced, yet they stay plain: the switch was
    // taken over by InitDebug. Later tests in the same process therefore see no stamps, which is
    // why they compare through without_stamp.
    set_env("LDAP_DEBUG_TIME", nullptr);
    PrintDebug(LDAP_TRC_API, "plain %d\n", 7);
    // The bare newline of the next call completes the line begun here, so this call and the two
    // after it yield two lines, not three.
    PrintDebug(LDAP_TRC_API, "abcde");
    PrintDebug(LDAP_TRC_API, "\n");
    PrintDebug(LDAP_TRC_API, "abcdef\n");

    std::vector<std::string> lines = lines_of(output());
    // Seven stamped cases plus five lines make 12: indexes 0 to 6 are the table, 7 the longest
    // stamp, 8 the one still stamped, 9 to 11 the lines without a stamp.
    ASSERT_EQ(std::size(cases) + 5, lines.size()) << output();
    std::string tid = tid_prefix();
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string msg = std::string("stamped ") + (cases[i].env ? cases[i].env : "unset");
        EXPECT_EQ(masked(std::string(cases[i].stamp) + " " + tid + msg), masked(lines[i]));
        // The masked comparison above cannot see a wrong thread number of the same width; this one
        // compares the real digits.
        EXPECT_EQ(tid + msg, without_stamp(lines[i]));
    }
    EXPECT_EQ(masked("9999-99-99-99:99:99.999999+11:00DST " + tid + "longest stamp"),
              masked(lines[7]));
    // Masking turned the offset into 99:99, so its true value is checked here on the raw line.
    EXPECT_NE(std::string::npos, lines[7].find("+11:00DST ")) << lines[7];
    EXPECT_EQ(tid + "still stamped", without_stamp(lines[8]));
    // without_stamp returns an unstamped line unchanged, so a difference proves that a stamp was
    // present.
    EXPECT_NE(lines[8], without_stamp(lines[8]));
    EXPECT_EQ(tid + "plain 7", lines[9]);
    // Formats of five characters or fewer are continuations: no prefix.
    EXPECT_EQ("abcde", lines[10]);
    EXPECT_EQ(tid + "abcdef", lines[11]);
}

// Each level is tried against the whole tag table, and the names that got through are joined in
// table order. The "always" tag passes at any non-zero level tried, "xlate" passes at 1 as well as
// at 8, and the two "index" tags pass at none, not even at -1.
TEST_F(Trace, LevelMaskSelectsTags) {
    struct Tag {
        unsigned tag;
        const char *name;
    } tags[] = {
        {LDAP_TRC_API, "api"},     {LDAP_TRC_CONN, "conn"},     {LDAP_TRC_XLATE, "xlate"},
        {LDAP_TRC_BER, "ber"},     {LDAP_TRC_MUTEX, "mutex"},   {LDAP_TRC_DN, "dn"},
        {LDAP_TRC_ERROR, "error"}, {LDAP_TRC_ALWAYS, "always"}, {0xC8140000u, "index 0x14"},
        {0xC8000000u, "index 0"},
    };
    struct Case {
        int level;
        const char *expected;
    } cases[] = {
        {0xFFFF, "api conn xlate ber mutex dn error always "},
        {0x8000, "error always "},
        {1, "api xlate always "},
        {8, "conn xlate always "},
        {0x0210, "ber mutex always "},
        {-1, "api conn xlate ber mutex dn error always "},
        {0, ""},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, setDebugFileName(path.c_str()));
        // The stream appends, so after the truncation its next line lands at offset 0 and each
        // case sees only its own output.
        ASSERT_EQ(0, truncate(path.c_str(), 0));
        write_ldap_debug(c.level);
        for (const Tag &t : tags)
            PrintDebug(t.tag, "%s tag\n", t.name);
        std::string seen;
        for (const std::string &line : lines_of(output())) {
            std::string rest = without_stamp(line);
            ASSERT_EQ(0u, rest.rfind(tid_prefix(), 0)) << line;
            // Cuts the thread prefix and the last three characters, "tag". From "T12 api tag" this
            // leaves "api " with its blank, which is how the expected strings are written.
            seen += rest.substr(tid_prefix().size(), rest.size() - tid_prefix().size() - 3);
        }
        EXPECT_EQ(c.expected, seen) << "level " << c.level;
    }
}

TEST_F(Trace, GuardFormatsNoArgumentWhileTracingIsOff) {
    write_ldap_debug(0);
    int evaluated = 0;
    // The increment is a probe: the counter stays 0 only if the macro tests the level before it
    // evaluates its arguments. Code that traces through the macro must not rely on side effects in
    // them.
    LDAP_TRACE(LDAP_TRC_ALWAYS, "%d\n", ++evaluated);
    EXPECT_EQ(0, evaluated);
    write_ldap_debug(1);
    LDAP_TRACE(LDAP_TRC_API, "guarded %d\n", ++evaluated);
    EXPECT_EQ(1, evaluated);
    EXPECT_EQ(tid_prefix() + "guarded 1", without_stamp(lines_of(output()).at(0)));
}

TEST_F(Trace, VaListAndNullList) {
    write_ldap_debug(1);
    // Without an argument list the format is written as it stands, so its percent signs come out
    // literally instead of fetching values that do not exist.
    PrintDebugVa(LDAP_TRC_API, "literal %d %s\n", nullptr);
    std::vector<std::string> lines = lines_of(output());
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(tid_prefix() + "literal %d %s", without_stamp(lines[0]));
}

TEST_F(Trace, StreamSwitching) {
    write_ldap_debug(0xFFFF);
    // The result is an error number, 22 being EINVAL on Linux. The old file is no longer the
    // target afterwards, so the next line is lost instead of reaching it.
    EXPECT_EQ(22, setDebugFileName(nullptr));
    PrintDebug(LDAP_TRC_ALWAYS, "lost without stream\n");
    EXPECT_EQ(22, setDebugFileName(""));
    EXPECT_EQ(ENOENT, setDebugFileName((dir + "/missing/dir/trace.log").c_str()));
    PrintDebug(LDAP_TRC_ALWAYS, "lost after failed open\n");
    // Neither of the two lines may turn up in the file that was open at the start.
    EXPECT_EQ("", output());
    // The file is opened for appending.
    ASSERT_EQ(0, setDebugFileName(path.c_str()));
    PrintDebug(LDAP_TRC_ALWAYS, "first\n");
    // Opening the same name again must keep the first line, so a truncating open would fail the
    // count of two below.
    ASSERT_EQ(0, setDebugFileName(path.c_str()));
    PrintDebug(LDAP_TRC_ALWAYS, "second\n");
    std::vector<std::string> lines = lines_of(output());
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(tid_prefix() + "first", without_stamp(lines[0]));
    EXPECT_EQ(tid_prefix() + "second", without_stamp(lines[1]));
    EXPECT_EQ(0, setDebugFileName("stdout"));
    EXPECT_EQ(0, setDebugFileName("stderr"));
}

TEST_F(Trace, LinesOfConcurrentThreadsNeverInterleave) {
    write_ldap_debug(1);
    // Constants with constant initializers can be read inside the lambda without being captured.
    // Together they call for 800 lines.
    const int threads = 4, per_thread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; i++)
                PrintDebug(LDAP_TRC_API, "thread %d line %d %s\n", t, i,
                           "0123456789abcdefghijklmnopqrstuvwxyz");
        });
    for (std::thread &th : pool)
        th.join();
    std::vector<std::string> lines = lines_of(output());
    ASSERT_EQ((size_t)(threads * per_thread), lines.size());
    // Holds the line number expected next from each thread. Lines of different threads may come in
    // any order, but those of one thread must count up without gaps.
    std::vector<int> next(threads, 0);
    for (const std::string &line : lines) {
        int tid, t, i, end = 0;
        // The %n conversion is not part of the count returned, so 3 means that all numbers were
        // read. It stores in end where the fixed text starts.
        ASSERT_EQ(
            3, sscanf(without_stamp(line).c_str(), "T%d thread %d line %d %n", &tid, &t, &i, &end))
            << line;
        // The number comes from the file and is used as an index next, so its range has to hold
        // first.
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(next[t]++, i) << line;
        // Comparing the whole rest of the line catches both a cut text and one with another
        // thread's output mixed in.
        EXPECT_STREQ("0123456789abcdefghijklmnopqrstuvwxyz", without_stamp(line).c_str() + end);
    }
}

TEST_F(Trace, DumpOfTwentyBytesWithTitle) {
    // Twenty bytes fill one row of 16 and leave four for a second row at offset 0010. In the text
    // column '^' (5E) comes out as a dot, just like 00, 7F and FF.
    const unsigned char data[20] = {'a', 'b', 'c', 'd', 'e', 'f', 'g',  'h',  'i',  'j',
                                    'k', 'l', 'm', 'n', '^', 'p', 0x00, 0x7F, 0xFF, 'Z'};
    PrintDebugDump(data, 20, "BER dump");
    char address[16];
    // Only the low 32 bits of the pointer are shown, as eight hexadecimal digits.
    snprintf(address, sizeof address, "%08X", (unsigned)(uintptr_t)data);
    std::string border = "+" + std::string(57, '-') + "+";
    // Dump lines have their own prefix, a colon and a tab after the thread number, unlike the
    // blank that PrintDebug uses.
    std::string t = "T" + std::to_string((int)syscall(SYS_gettid)) + ":\t";
    // The inner width is 57 throughout. The title of 8 characters leaves 49 blanks, 24 before it
    // and 25 after. A full row has 35 characters of hexadecimal, so the short row pads its 8 with
    // 27 blanks, and its 4 text characters with 12.
    std::string expected =
        t + border + "\n" + t + "|" + std::string(24, ' ') + "BER dump" + std::string(25, ' ') +
        "|\n" + t + border + "\n" + t + "|OSet| Address = " + address +
        "  Length = 0014 |     ASCII      |\n" + t + border + "\n" + t +
        "|0000|61626364 65666768 696A6B6C 6D6E5E70|abcdefghijklmn.p|\n" + t + "|0010|007FFF5A" +
        std::string(27, ' ') + "|...Z" + std::string(12, ' ') + "|\n" + t + border + "\n";
    EXPECT_EQ(expected, output());
}

TEST_F(Trace, DumpWithoutDataLines) {
    // Just four bytes exist, so the case with length 0x8004 would read far beyond them if the dump
    // tried to print that many.
    const unsigned char data[4] = {1, 2, 3, 4};
    std::string border = "+" + std::string(57, '-') + "+";
    struct Case {
        const unsigned char *data;
        unsigned length;
        const char *length_text;
    } cases[] = {{data, 0x8004, "8004"}, {data, 0, "0000"}, {nullptr, 4, "0004"}};
    for (const Case &c : cases) {
        ASSERT_EQ(0, truncate(path.c_str(), 0));
        // An empty title drops the title line together with one border. The header still reports
        // the length as it was passed, even where no data row follows.
        PrintDebugDump(c.data, c.length, "");
        char address[16];
        snprintf(address, sizeof address, "%08X", (unsigned)(uintptr_t)c.data);
        std::string t = "T" + std::to_string((int)syscall(SYS_gettid)) + ":\t";
        EXPECT_EQ(t + border + "\n" + t + "|OSet| Address = " + address +
                      "  Length = " + c.length_text + " |     ASCII      |\n" + t + border + "\n",
                  output());
    }
}

TEST_F(Trace, DumpTitleIsCutTo57Characters) {
    std::string title(70, 'x');
    // Index 56 is the last of the 57 characters that fit, so the marker shows a cut that comes one
    // character too early.
    title[56] = 'E';
    PrintDebugDump(nullptr, 0, title.c_str());
    std::vector<std::string> lines = lines_of(output());
    ASSERT_EQ(5u, lines.size());
    // The thread prefix ends at the first tab, and the rest is the framed title.
    std::string line = lines[1].substr(lines[1].find('\t') + 1);
    EXPECT_EQ("|" + title.substr(0, 57) + "|", line);
}

TEST_F(Trace, EnvironmentAccessTraces) {
    write_ldap_debug(0xFFFF);
    set_env("KORV_TEST_VAR", "some value");
    set_env("KORV_TEST_EMPTY", "");
    set_env("KORV_TEST_UNSET", nullptr);
    // The result is the length plus one for the terminator: 10 characters give 11. A variable that
    // is set but empty gives 1 and so stays distinct from an unset one, which gives 0.
    EXPECT_EQ(11, ldap_chkenv("KORV_TEST_VAR"));
    EXPECT_EQ(1, ldap_chkenv("KORV_TEST_EMPTY"));
    EXPECT_EQ(0, ldap_chkenv("KORV_TEST_UNSET"));
    EXPECT_EQ(0, ldap_chkenv(nullptr));
    EXPECT_EQ(0, ldap_chkenv(""));
    // The value is an allocated copy that belongs to the caller, so it has to be freed.
    char *value = ldap_getenv("KORV_TEST_VAR");
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("some value", value);
    free(value);
    EXPECT_EQ(nullptr, ldap_getenv("KORV_TEST_UNSET"));
    EXPECT_EQ(nullptr, ldap_getenv(nullptr));
    EXPECT_EQ(nullptr, ldap_getenv(""));
    // A string given to putenv can become part of the environment itself, so it is writable and
    // has static storage to outlive the test body.
    static char assignment[] = "KORV_TEST_PUT=42";
    EXPECT_EQ(0, ldap_putenv(assignment));
    EXPECT_STREQ("42", getenv("KORV_TEST_PUT"));
    // Null and empty input also return 0; what tells them from success is the "invalid input" line
    // in the trace.
    EXPECT_EQ(0, ldap_putenv(nullptr));
    EXPECT_EQ(0, ldap_putenv((char *)""));

    // One line for each of the 12 traced calls above, in the same order; a call added there needs
    // its line here.
    std::vector<std::string> expected = {
        "ldap_chkenv: environment variable \"KORV_TEST_VAR\" is set",
        "ldap_chkenv: environment variable \"KORV_TEST_EMPTY\" is set",
        "ldap_chkenv: environment variable \"KORV_TEST_UNSET\" is NOT set",
        "ldap_chkenv: varname == NULL",
        "ldap_chkenv: varname == \"\"",
        "ldap_getenv: KORV_TEST_VAR=some value",
        "ldap_getenv: KORV_TEST_UNSET=NULL",
        "ldap_getenv: varname == NULL",
        "ldap_getenv: varname == \"\"",
        "ldap_putenv: KORV_TEST_PUT=42",
        "Error - ldap_putenv: invalid input",
        "Error - ldap_putenv: invalid input",
    };
    std::vector<std::string> lines = lines_of(output());
    ASSERT_EQ(expected.size(), lines.size()) << output();
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(tid_prefix() + expected[i], without_stamp(lines[i]));
    unsetenv("KORV_TEST_VAR");
    unsetenv("KORV_TEST_EMPTY");
    unsetenv("KORV_TEST_PUT");
}

TEST(Environment, ChangePathListVariable) {
    struct Case {
        const char *before; // null: unset
        // 0 puts the element in front and 1 puts it at the end; 2 behaves like 0 here.
        int append;
        const char *element;
        int rc;
        // An element already in the list leaves the text untouched, whatever its case or slash
        // direction: "c:/TOOLS" matches "C:\\tools". Only whole elements count, so "/lib" is still
        // added after "/b/lib". A null or empty element returns 89 and changes nothing.
        const char *after;
    } cases[] = {
        {"/a:/b", 0, "/c", 0, "/c:/a:/b"},
        {"/a:/b", 1, "/c", 0, "/a:/b:/c"},
        {"/a:/b", 2, "/c", 0, "/c:/a:/b"},
        {nullptr, 1, "/c", 0, "/c"},
        {"", 0, "/c", 0, "/c"},
        {"/usr/Lib:/b", 1, "/USR/lib", 0, "/usr/Lib:/b"},
        {"C:\\tools:/b", 1, "c:/TOOLS", 0, "C:\\tools:/b"},
        {"/a:/b/lib", 1, "/lib", 0, "/a:/b/lib:/lib"},
        {"/a:/b", 1, nullptr, 89, "/a:/b"},
        {"/a:/b", 1, "", 89, "/a:/b"},
    };
    for (const Case &c : cases) {
        set_env("KORV_TEST_PATH", c.before);
        const char *before = getenv("KORV_TEST_PATH");
        EXPECT_EQ(c.rc, ldap_change_env_var(c.append, "KORV_TEST_PATH", ':', c.element))
            << (c.element ? c.element : "null");
        char *now = getenv("KORV_TEST_PATH");
        EXPECT_STREQ(c.after, now != nullptr ? now : "(unset)") << c.element;
        // An unchanged pointer means that the variable still uses the storage setenv made, which
        // must not be freed here.
        if (now != before) {
            // The environment holds the library's assignment itself; take it back.
            char *assignment = now - strlen("KORV_TEST_PATH=");
            EXPECT_EQ(0, strncmp(assignment, "KORV_TEST_PATH=", 15));
            // The variable has to leave the environment before its memory is freed, otherwise the
            // environment would point to released storage.
            unsetenv("KORV_TEST_PATH");
            free(assignment);
        }
    }
    EXPECT_EQ(89, ldap_change_env_var(1, nullptr, ':', "/c"));
    EXPECT_EQ(89, ldap_change_env_var(1, "", ':', "/c"));
    unsetenv("KORV_TEST_PATH");
}

// Concurrent updates of one variable lose nothing and add nothing twice.
TEST(Environment, ConcurrentPathListUpdates) {
    setenv("KORV_TEST_RACE", "/base", 1);
    const int threads = 8;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            // Each replaced assignment stays allocated: the environment may still be read
            // through it by code that looked the variable up before.
            LSAN_DISABLE();
            // One element is unique to the thread and the other is shared by all, so lost updates
            // and double insertions both become visible.
            std::string own = "/t" + std::to_string(t);
            EXPECT_EQ(0, ldap_change_env_var(1, "KORV_TEST_RACE", ':', own.c_str()));
            EXPECT_EQ(0, ldap_change_env_var(1, "KORV_TEST_RACE", ':', "/same"));
            LSAN_ENABLE();
        });
    for (std::thread &th : pool)
        th.join();
    std::string value = getenv("KORV_TEST_RACE");
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(1, ldap_path_is_found(':', value.c_str(), ("/t" + std::to_string(t)).c_str()))
            << value;
    EXPECT_EQ(1, ldap_path_is_found(':', value.c_str(), "/same"));
    // The first and the last occurrence are at the same place, so only one of the eight threads
    // inserted the shared element.
    EXPECT_EQ(value.find("/same"), value.rfind("/same")) << value;
    // "/base" has 5 characters, each of the eight ":/tN" has 4 and ":/same" has 6, 43 in all. The
    // sum needs one-digit thread numbers, so it holds for at most ten threads.
    EXPECT_EQ(5u + (size_t)threads * 4 + 6, value.size()) << value;
    unsetenv("KORV_TEST_RACE");
}

TEST(Environment, PathIsFound) {
    // Only whole elements match: "/bin" and "/x/b" do not contain "/b", but the search goes on
    // after such a near miss, as "/bx:/b" shows. A blank ends an element too, and a semicolon does
    // not when the separator is a colon.
    struct Case {
        const char *list;
        const char *element;
        int found;
    } cases[] = {
        {"/a:/b:/c", "/b", 1}, {"/a:/b:/c", "/a", 1}, {"/a:/b:/c", "/c", 1},
        {"/a:/b /c", "/b", 1}, {"/a:/bin", "/b", 0},  {"/x/b:/c", "/b", 0},
        {"/bx:/b", "/b", 1},   {"/x/b:/b", "/b", 1},  {"\\A\\B;/c", "/a/b", 1},
        {"/a;/b", "/b", 0},    {"", "/b", 0},
    };
    // The one list that starts with a backslash is searched with a semicolon as separator, the
    // others with a colon.
    for (const Case &c : cases)
        EXPECT_EQ(c.found, ldap_path_is_found(c.list[0] == '\\' ? ';' : ':', c.list, c.element))
            << c.list << " " << c.element;
}

TEST(Environment, NormalizePath) {
    // A writable array, because the path is changed in place: letters become upper case and
    // backslashes become slashes, with the length unchanged.
    char path[] = "c:\\Program Files\\ldap/etc";
    ldap_normalize_path(path);
    EXPECT_STREQ("C:/PROGRAM FILES/LDAP/ETC", path);
}

TEST(TraceLevel, NumericTexts) {
    int saved = read_ldap_debug();
    struct Case {
        // A "0x" start or a lone minus sign passes the check but yields level 0. A blank, a plus
        // sign, a capital X or a trailing letter makes the text invalid.
        const char *text;
        int numeric;
        int level; // after SetDebugFromString, starting from 77
    } cases[] = {
        {"65535", 1, 65535}, {"-1", 1, -1},   {"0", 1, 0},   {"0x10", 1, 0}, {"-", 1, 0},
        {"0x", 1, 0},        {"abc", 0, 77},  {"", 0, 77},   {"12a", 0, 77}, {"1 ", 0, 77},
        {"--1", 0, 77},      {"0X10", 0, 77}, {"+1", 0, 77}, {"x10", 0, 77}, {nullptr, 0, 77},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.numeric, isnumstring(c.text)) << (c.text ? c.text : "null");
        // Starting from 77 shows that rejected text leaves the level alone instead of resetting
        // it.
        write_ldap_debug(77);
        EXPECT_EQ(c.numeric ? 0 : -1, SetDebugFromString(c.text));
        EXPECT_EQ(c.level, read_ldap_debug()) << (c.text ? c.text : "null");
    }
    write_ldap_debug(saved);
}

// The first InitDebug of a process reads "LDAP_DEBUG" and "LDAP_DEBUG_FILE"; each case runs
// in a fresh process.
TEST(TraceLevel, FirstInitReadsEnvironment) {
    // In this style the child starts the test program anew, so InitDebug has not yet run in it,
    // whatever earlier tests did in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The children run this body again: they find the trace file through the environment.
    std::string dir, file;
    if (const char *inherited = getenv("KORV_TEST_INIT_LOG")) {
        file = inherited;
    } else {
        dir = korvtest::make_temp_dir("debuginit");
        file = dir + "/init.log";
        setenv("KORV_TEST_INIT_LOG", file.c_str(), 1);
    }
    struct Case {
        const char *value;
        // An exit status has only eight bits: 65535 becomes 255, 2050 (0x802) becomes 2, and -1
        // becomes 99.
        int exit_code; // the level's low byte, or 100 + level when it is negative
    } cases[] = {{"65535", 255}, {"-1", 99}, {"letters", 0}, {nullptr, 0}, {"2050", 2}};
    for (const Case &c : cases) {
        // The child walks through this loop again up to its own case, so it sets the same values
        // itself before InitDebug reads them.
        set_env("LDAP_DEBUG", c.value);
        set_env("LDAP_DEBUG_FILE", file.c_str());
        // _exit flushes no stdio buffers, so the child's line is found later only if tracing has
        // already written it out.
        EXPECT_EXIT(
            {
                InitDebug();
                PrintDebug(LDAP_TRC_ALWAYS, "from child\n");
                int level = read_ldap_debug();
                _exit(level < 0 ? 100 + level : level & 0xFF);
            },
            ::testing::ExitedWithCode(c.exit_code), "")
            << (c.value ? c.value : "unset");
    }
    unsetenv("LDAP_DEBUG");
    unsetenv("LDAP_DEBUG_FILE");
    unsetenv("KORV_TEST_INIT_LOG");
    // Three children traced at a non-zero level.
    std::vector<std::string> lines = lines_of(read_file(file));
    // These are the cases 65535, -1 and 2050; "letters" and the unset variable leave the level at
    // 0 and trace nothing.
    EXPECT_EQ(3u, lines.size());
    for (const std::string &line : lines) {
        // A fresh process has its stamps on, even if an earlier test switched them off in the
        // parent.
        EXPECT_NE(line, without_stamp(line));
        int tid = 0, end = 0;
        std::string rest = without_stamp(line);
        EXPECT_EQ(1, sscanf(rest.c_str(), "T%d from child%n", &tid, &end)) << line;
        // The match has to end where the line ends, so nothing may follow the message.
        EXPECT_EQ(rest.size(), (size_t)end) << line;
    }
    // Only the process that created the directory has its name, so one that inherited the path
    // does not delete it.
    if (!dir.empty())
        korvtest::remove_tree(dir);
}

// Timestamps of one fixed instant under fixed time zones.
class Timestamp : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        // Kept apart from the text, because an empty TZ and an unset one are different settings to
        // restore.
        had_tz = tz != nullptr;
        if (had_tz)
            saved_tz = tz;
    }
    void TearDown() override {
        set_env("TZ", had_tz ? saved_tz.c_str() : nullptr);
        tzset();
    }
    void zone(const char *tz) {
        setenv("TZ", tz, 1);
        // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
        tzset();
    }
    bool had_tz = false;
    std::string saved_tz;
};

TEST_F(Timestamp, SixFormatsOfOneInstant) {
    struct Case {
        const char *tz;
        long secs;
        // Formats 0 and 1 give the same text as 6 here. Only format 5 marks daylight saving time
        // with "DST".
        int format;
        const char *text;
    } cases[] = {
        // 2023-11-14 22:13:20 UTC, standard time in New York
        {"EST5EDT", 1700000000, 2, "1700000000.012345"},
        {"EST5EDT", 1700000000, 3, "20231114221320.012345Z"},
        {"EST5EDT", 1700000000, 4, "2023-11-14T22:13:20.012345Z"},
        {"EST5EDT", 1700000000, 5, "2023-11-14-17:13:20.012345-5:00"},
        {"EST5EDT", 1700000000, 6, "2023-11-14T17:13:20.012345-5:00"},
        {"EST5EDT", 1700000000, 1, "2023-11-14T17:13:20.012345-5:00"},
        {"EST5EDT", 1700000000, 0, "2023-11-14T17:13:20.012345-5:00"},
        // 2023-07-22 04:26:40 UTC, daylight saving time
        {"EST5EDT", 1690000000, 5, "2023-07-22-00:26:40.012345-4:00DST"},
        {"EST5EDT", 1690000000, 6, "2023-07-22T00:26:40.012345-4:00"},
        // two-digit offsets and half hours, across the end of a year and a month
        {"<+1030>-10:30", 1704064400, 6, "2024-01-01T09:43:20.012345+10:30"},
        {"<-1130>11:30", 1706745600, 6, "2024-01-31T12:30:00.012345-11:30"},
        {"<+0530>-5:30", 1706743800, 6, "2024-02-01T05:00:00.012345+5:30"},
        {"UTC0", 1700000000, 6, "2023-11-14T22:13:20.012345+0:00"},
        {"<-0030>0:30", 1700000000, 6, "2023-11-14T21:43:20.012345-0:30"},
    };
    for (const Case &c : cases) {
        zone(c.tz);
        // 12345 microseconds must come out as ".012345", which checks the padding to six digits.
        struct timeval tv = {c.secs, 12345};
        char buffer[48];
        // The filler would show up in the comparison if the terminator were missing.
        memset(buffer, 'z', sizeof buffer);
        ASSERT_EQ(buffer, WEMO_TimeStamp(c.format, &tv, buffer, sizeof buffer));
        EXPECT_STREQ(c.text, buffer) << c.tz << " format " << c.format;
    }
}

TEST_F(Timestamp, FormattersReportLengthsAndRefuseSmallBuffers) {
    zone("EST5EDT");
    struct timeval winter = {1700000000, 5}, summer = {1690000000, 5};
    typedef int (*Formatter)(struct timeval *, unsigned, char *);
    struct Case {
        Formatter f;
        struct timeval *tv;
        unsigned smallest;
        int reported;
    } cases[] = {
        {EpochTimestampToBuffer, &winter, 18, 17}, {GeneralizedTimestampToBuffer, &winter, 23, 22},
        {UTCTimestampToBuffer, &winter, 28, 27},   {LocalTimestampToBuffer, &winter, 33, 32},
        {AuditTimestampToBuffer, &winter, 33, 29}, {AuditTimestampToBuffer, &summer, 33, 32},
    };
    for (const Case &c : cases) {
        char buffer[64];
        // One byte less than the smallest size returns 0. For the epoch format 17 characters and
        // the terminator need 18 bytes, so 17 bytes are refused.
        EXPECT_EQ(0, c.f(c.tv, c.smallest - 1, buffer));
        EXPECT_EQ(c.reported, c.f(c.tv, c.smallest, buffer));
        EXPECT_LT(strlen(buffer), (size_t)c.smallest);
    }
    // The audit text with "DST" needs 35 characters: a 33-byte buffer keeps it bounded.
    char small[33];
    EXPECT_EQ(32, AuditTimestampToBuffer(&summer, sizeof small, small));
    EXPECT_EQ(32u, strlen(small));
}

TEST_F(Timestamp, AllocatesAndUsesCurrentTime) {
    zone("UTC0");
    struct Case {
        int format;
        size_t length;
    } cases[] = {{2, 17}, {3, 22}, {4, 27}, {5, 31}, {6, 31}, {0, 31}};
    for (const Case &c : cases) {
        struct timeval zero = {0, 0};
        // Odd formats pass a zeroed time and even ones null. In format 2 the 17 characters include
        // ten digits of seconds, so null is not taken as second 0.
        char *stamp = WEMO_TimeStamp(c.format, c.format % 2 ? &zero : nullptr, nullptr, 0);
        ASSERT_NE(nullptr, stamp);
        EXPECT_EQ(c.length, strlen(stamp)) << stamp;
        // With no buffer given, the stamp is allocated and the caller has to free it.
        free(stamp);
    }
    // too small for the format: an allocated buffer is released, a given one returned
    EXPECT_EQ(nullptr, WEMO_TimeStamp(6, nullptr, nullptr, 10));
    char buffer[10];
    EXPECT_EQ(buffer, WEMO_TimeStamp(6, nullptr, buffer, sizeof buffer));
}

TEST_F(Timestamp, LegacyFormatIsDayOfYearAndTime) {
    char buffer[40];
    memset(buffer, 'z', sizeof buffer);
    time_t before = time(nullptr);
    getTimeStamp(buffer);
    ASSERT_EQ("999:99:99:99", masked(buffer));
    // The text takes 12 characters and its terminator index 12. The zeros go on to index 32, so a
    // caller must provide at least 33 bytes.
    for (int i = 13; i < 33; i++)
        EXPECT_EQ('\0', buffer[i]);
    struct tm utc;
    gmtime_r(&before, &utc);
    // The day counts from 0 in UTC, so 1 January is 000; atoi stops at the first colon.
    EXPECT_EQ(utc.tm_yday, atoi(buffer));
}

TEST(TimestampFormat, EnvironmentValues) {
    // Case does not matter, and text after "general" is ignored, whereas the shorter "Genera" is
    // unknown. Unknown, empty and unset values all give 6.
    struct Case {
        const char *value;
        int format;
    } cases[] = {
        {"Legacy", 0},      {"LEGACY", 0},     {"default", 1}, {"Epoch", 2}, {"gt", 3},
        {"GENERALIZED", 3}, {"generalXYZ", 3}, {"Genera", 6},  {"UTC", 4},   {"utc", 4},
        {"audit", 5},       {"Local", 6},      {"other", 6},   {"", 6},      {nullptr, 6},
    };
    for (const Case &c : cases) {
        set_env("WEMO_TIMESTAMP_FORMAT", c.value);
        EXPECT_EQ(c.format, GetTimestampFormat(1)) << (c.value ? c.value : "unset");
    }
    set_env("WEMO_TIMESTAMP_FORMAT", "Epoch");
    EXPECT_EQ(2, GetTimestampFormat(1));
    set_env("WEMO_TIMESTAMP_FORMAT", "UTC");
    // Argument 0 returns the format found earlier although the variable has changed; only 1 picks
    // up the new value.
    EXPECT_EQ(2, GetTimestampFormat(0));
    EXPECT_EQ(4, GetTimestampFormat(1));
    unsetenv("WEMO_TIMESTAMP_FORMAT");
    // Refreshes the remembered format after the variable is gone, so later tests do not inherit
    // UTC.
    GetTimestampFormat(1);
}

} // namespace
