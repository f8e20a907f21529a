// Code-set handles: name normalisation and aliases, the table search with its redirection
// files, tables refused because they would make a converter read outside them, the default
// and the system code set, duplicates, and the environment settings.
#include <gtest/gtest.h>

#include "codeset.h"
#include "conv2.h"
#include "init.h"
#include "korv_test_support.h"
#include "ucx_int.h"
#include "uls.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// KORV_BINARY_DIR has to be a string literal, because it is joined to "/ucx" at compile time. The
// tests that use real tables need them present in that directory.
const std::string kTables = KORV_BINARY_DIR "/ucx";

// Binary mode keeps the table bytes unchanged. A file that cannot be opened gives an empty string
// rather than an error.
Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// An existing file is replaced, which lets a test swap one table or alias file for another under
// the same name. The stream is closed on return, so the library reads complete data.
void write_file(const std::string &path, const Bytes &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Table words are stored low byte first: 0x20AC becomes AC 20. The string must already reach past
// at + 1, since this overwrites bytes and does not grow it.
void put16(Bytes &b, size_t at, unsigned v) {
    b[at] = (char)v;
    b[at + 1] = (char)(v >> 8);
}
// The casts stop a byte of 0x80 or more from being sign-extended, which would set all the high
// bits of the result.
unsigned get16(const Bytes &b, size_t at) {
    return (unsigned char)b[at] | (unsigned char)b[at + 1] << 8;
}

// Each test works in a directory of its own, with the environment and the library's globals
// put back afterwards.
class UcxCodeSetTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = korvtest::make_temp_dir("ucx");
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        cwd = buf;
        // The working directory is one of the places searched for tables and aliases, so each test
        // starts in an empty one of its own.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        setenv("UCXDIR", kTables.c_str(), 1);
        unsetenv("BINDIR");
        unsetenv("UCX_CODESET");
        setenv("LC_ALL", "C", 1);
        // The library reads its settings when it initialises, so dropping its state after the
        // environment is set makes the first call of the test pick these values up.
        ucx_uninit();
    }
    void TearDown() override {
        // Handles are freed before the library's own state is torn down. Only those made through
        // open() are here; a test frees its duplicates itself.
        for (UcxCodeSet *cs : opened)
            ucx_cs_free(cs);
        ucx_uninit();
        // The process leaves the temporary directory before it is removed. The path is absolute,
        // so this works even after a test has changed to another directory.
        EXPECT_EQ(chdir(cwd.c_str()), 0);
        korvtest::remove_tree(dir);
        setenv("UCXDIR", kTables.c_str(), 1);
        unsetenv("LC_ALL");
    }
    // The fixture owns the handle returned and frees it in TearDown, so a test must not free it as
    // well. A failed open gives null and is not recorded.
    UcxCodeSet *open(const char *name) {
        UcxCodeSet *cs = ucx_cs_new(name);
        if (cs != nullptr)
            opened.push_back(cs);
        return cs;
    }
    std::string normalised(const char *name) {
        char out[128];
        EXPECT_EQ(get_table_name(name, out, sizeof out), 0);
        return out;
    }
    // Missing parents are created too, so a nested name such as "generic/codeset" needs one call.
    // The name is taken relative to the test's directory.
    std::string sub(const std::string &name) {
        std::string d = dir + "/" + name;
        EXPECT_EQ(system(("mkdir -p " + d).c_str()), 0);
        return d;
    }
    std::string dir, cwd;
    std::vector<UcxCodeSet *> opened;
};

TEST_F(UcxCodeSetTest, NamesAreNormalisedBeforeTheAliasesAreRead) {
    setenv("UCXDIR", dir.c_str(), 1); // no aliases here
    // Letters become upper case and punctuation is dropped. A leading "ZUN" goes too, so
    // "ZUN-1047" and "zun437" end as bare numbers, while "zh_TW-big5" keeps its prefix as
    // "ZHTWBIG5".
    EXPECT_EQ(normalised("iso8859-1"), "ISO88591");
    EXPECT_EQ(normalised("utf-8"), "UTF8");
    EXPECT_EQ(normalised("ZUN-1047"), "1047");
    EXPECT_EQ(normalised("zun437"), "437");
    EXPECT_EQ(normalised("zh_TW-big5"), "ZHTWBIG5");
    // "DOS", "WIN" and "OS" stand for the system's code set, normalised in turn
    setlocale(LC_ALL, "C");
    // The expected name is worked out from the running system instead of being fixed here. In the
    // C locale glibc reports "ANSI_X3.4-1968", which becomes "ANSIX341968".
    std::string sys;
    for (const char *c = nl_langinfo(CODESET); *c; c++)
        if (isalnum((unsigned char)*c))
            sys += (char)toupper((unsigned char)*c);
    for (const char *n : {"DOS", "win", "Os"})
        EXPECT_EQ(normalised(n), sys) << n;
    char buf[128];
    EXPECT_EQ(ucx_os_cs_name(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), sys);
    // A result that does not fit is reported with 1. For 200 letters against a 128-byte buffer a
    // shortened name could match some other table, and ucx_cs_new likewise returns null.
    EXPECT_EQ(get_table_name("x", buf, 0), 1);
    EXPECT_EQ(get_table_name(std::string(200, 'A').c_str(), buf, sizeof buf), 1);
    EXPECT_EQ(ucx_cs_new(std::string(200, 'A').c_str()), nullptr);
}

TEST_F(UcxCodeSetTest, AliasesFileLinesAndTheirEnds) {
    setenv("UCXDIR", dir.c_str(), 1);
    // Each line tries one rule of the format. Lines starting with # are ignored, a line with one
    // word gives no target and the search goes on, blanks around the words do not matter, and the
    // first of two equal names wins. Names arrive in upper case, so "lower" matches nothing. The
    // last line has no newline and is not used, so "last" stays "LAST".
    write_file(dir + "/aliases", "# comment line\n"
                                 "#LATIN2 ISO88592\n"
                                 "LATIN1 ISO88591\n"
                                 "ONEWORD\n"
                                 "ONEWORD SECOND\n"
                                 "   SPACED\tTARGET   \n"
                                 "DUP FIRST\n"
                                 "DUP LATER\n"
                                 "lower X\n"
                                 "LAST ISO88599");
    struct Case {
        const char *name, *want;
    } cases[] = {
        {"latin-1", "ISO88591"}, {"LATIN2", "LATIN2"}, {"oneword", "SECOND"}, {"spaced", "TARGET"},
        {"dup", "FIRST"},        {"lower", "LOWER"},   {"last", "LAST"},      {"other", "OTHER"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(normalised(c.name), c.want) << c.name;
    // the codeset subdirectory's file comes first; the working directory's is the last resort
    sub("codeset");
    write_file(dir + "/codeset/aliases", "LATIN1 FROMCODESET\n");
    EXPECT_EQ(normalised("latin1"), "FROMCODESET");
    unsetenv("UCXDIR");
    // The file in codeset is emptied and UCXDIR unset, which leaves the aliases file of the
    // working directory, still the test's own, to answer.
    write_file(dir + "/codeset/aliases", "");
    EXPECT_EQ(normalised("latin1"), "ISO88591"); // ./aliases is dir/aliases
    char name[8] = "LATIN1";
    // The alias replaces the name in the same buffer. With a size of 4 the target "ISO88591" is
    // cut to three letters and a terminator, and the call still returns 0.
    EXPECT_EQ(get_alias(name, 4), 0);
    EXPECT_STREQ(name, "ISO");
    // With UCXDIR unset and the working directory moved away, the alias files written above can no
    // longer be reached, and 1 reports that nothing was replaced.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(get_alias(name, sizeof name), 1);
}

TEST_F(UcxCodeSetTest, CodePageNamesOfTheLdapLayerFindTheirTables) {
    // These names use the real tables, since SetUp points UCXDIR at them. Dropping punctuation
    // explains "EUC-JP", but "cns11643" for EUCTW or "KSC" for 949 can only come from an alias, so
    // the pairs cover the aliases as well as the tables.
    struct Case {
        const char *name, *table;
    } cases[] = {
        {"ISO88591", "ISO88591"},
        {"8859-1", "ISO88591"},
        {"ISO-8859-1", "ISO88591"},
        {"8859-2", "ISO88592"},
        {"8859-5", "ISO88595"},
        {"8859-6", "ISO88596"},
        {"8859-7", "ISO88597"},
        {"8859-8", "ISO88598"},
        {"8859-9", "ISO88599"},
        {"8859-15", "ISO885915"},
        {"ISO885915", "ISO885915"},
        {"437", "437"},
        {"ZUN850", "850"},
        {"852", "852"},
        {"857", "857"},
        {"862", "862"},
        {"864", "864"},
        {"866", "866"},
        {"869", "869"},
        {"TIS620", "TIS620"},
        {"TIS-620", "TIS620"},
        {"1250", "1250"},
        {"1251", "1251"},
        {"1252", "1252"},
        {"ZUN-1252", "1252"},
        {"1253", "1253"},
        {"1254", "1254"},
        {"1255", "1255"},
        {"1256", "1256"},
        {"EUCJP", "EUCJP"},
        {"EUC-JP", "EUCJP"},
        {"EUCKR", "EUCKR"},
        {"EUCCN", "EUCCN"},
        {"EUCTW", "EUCTW"},
        {"zh_TW-euc", "EUCTW"},
        {"cns11643", "EUCTW"},
        {"SJIS", "SJIS"},
        {"Shift-JIS", "SJIS"},
        {"GBK", "GBK"},
        {"BIG5", "BIG5"},
        {"zh_TW-big5", "BIG5"},
        {"949", "949"},
        {"KSC", "949"},
        {"GB18030", "GB18030"},
        {"IBM-1047", "1047"},
        {"IBM-037", "037"},
        {"IBM-939", "939"},
    };
    for (const Case &c : cases) {
        UcxCodeSet *cs = open(c.name);
        ASSERT_NE(cs, nullptr) << c.name;
        EXPECT_STREQ(cs->uc_name, c.table) << c.name;
    }
    // All spellings of UTF-8 give the one shared handle, so the pointers are compared. No new
    // handle is made and there is nothing for the fixture to free.
    for (const char *u : {"utf-8", "UTF8", "Utf_8"})
        EXPECT_EQ(ucx_cs_new(u), utf8_cs) << u;
    EXPECT_EQ(ucx_cs_new("/tables/UTF8"), nullptr); // a path, searched as a file
    EXPECT_EQ(ucx_cs_new("NOSUCHCODESET"), nullptr);
    EXPECT_EQ(ucx_cs_new(nullptr), nullptr);
}

TEST_F(UcxCodeSetTest, TableSearchOrder) {
    // Four different tables are stored under the one file name PICK. A handle's uc_name comes from
    // the table and not from the file name, so it tells which directory was used.
    Bytes latin1 = read_file(kTables + "/ISO88591"), cp1252 = read_file(kTables + "/1252");
    Bytes cp437 = read_file(kTables + "/437"), cp850 = read_file(kTables + "/850");
    setenv("UCXDIR", sub("u").c_str(), 1);
    sub("u/codeset");
    sub("bin");
    sub("generic/codeset");
    // The generic/codeset directory is found from BINDIR, as a neighbour of the bin directory that
    // the variable names.
    setenv("BINDIR", (dir + "/bin").c_str(), 1);
    write_file(dir + "/PICK", cp850);
    write_file(dir + "/generic/codeset/PICK", cp437);
    EXPECT_STREQ(open("pick")->uc_name, "437");
    // Files are added from the lowest priority up and the earlier ones stay in place, so each new
    // result shows that its directory is searched first. The order is UCXDIR/codeset, UCXDIR, the
    // generic directory and then the working directory.
    write_file(dir + "/u/PICK", cp1252);
    EXPECT_STREQ(open("pick")->uc_name, "1252");
    write_file(dir + "/u/codeset/PICK", latin1);
    EXPECT_STREQ(open("pick")->uc_name, "ISO88591");
    unsetenv("BINDIR");
    unsetenv("UCXDIR");
    EXPECT_STREQ(open("pick")->uc_name, "850"); // the working directory
    // a name with a slash is a file name, used as it stands
    UcxCodeSet *cs = open((dir + "/generic/codeset/PICK").c_str());
    ASSERT_NE(cs, nullptr);
    EXPECT_STREQ(cs->uc_name, "437");
    size_t size = 0;
    EXPECT_NE(ucx_cs_table(cs, &size), nullptr);
    // The size is that of the whole file, header included.
    EXPECT_EQ(size, cp437.size());
    // UTF-8 is converted without a table, so the result is null and the size left from the call
    // above is set to 0.
    EXPECT_EQ(ucx_cs_table(utf8_cs, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // a directory that does not fit is skipped
    setenv("UCXDIR", (dir + "/" + std::string(250, 'x')).c_str(), 1);
    // UCXDIR now names a path too long to use, and the search goes on to the PICK in the working
    // directory instead of failing.
    EXPECT_STREQ(open("pick")->uc_name, "850");
}

TEST_F(UcxCodeSetTest, FiveFilesInARowAtMost) {
    setenv("UCXDIR", dir.c_str(), 1);
    write_file(dir + "/TABLE", read_file(kTables + "/1252"));
    // A redirection file holds the name of the next file to read. White space is dropped wherever
    // it stands, so "  R4 \r\n" means R4 and "R\t3" means R3.
    write_file(dir + "/R4", "TABLE\n");
    write_file(dir + "/R3", "  R4 \r\n");
    write_file(dir + "/R2", "R\t3");
    write_file(dir + "/R1", "R2");
    write_file(dir + "/R0", "R1");
    UcxCodeSet *cs = open("r1"); // R1 R2 R3 R4 TABLE
    ASSERT_NE(cs, nullptr);
    EXPECT_STREQ(cs->uc_name, "1252");
    // R0 puts a sixth file in front of the chain that just passed, one more than allowed.
    EXPECT_EQ(open("r0"), nullptr);
    // a file of less than 1760 bytes is a redirection even when it starts like a table
    Bytes table = read_file(kTables + "/1252");
    // 1759 bytes is one short of the 1760 a table needs at least. The contents are then taken as a
    // file name, and no such file exists.
    write_file(dir + "/SHORT", table.substr(0, 1759));
    EXPECT_EQ(open("short"), nullptr);
    // The file names itself, so only the limit on the number of files ends the search.
    write_file(dir + "/LOOP", "LOOP");
    EXPECT_EQ(open("loop"), nullptr);
}

TEST_F(UcxCodeSetTest, TablesThatWouldBeReadOutsideTheirImageAreNotFound) {
    setenv("UCXDIR", dir.c_str(), 1);
    struct Case {
        const char *what, *table;
        // Each function damages one place in a valid table. A lambda without captures converts to
        // this plain function pointer.
        void (*mutate)(Bytes &);
    } cases[] = {
        {"truncated double-byte table", "SJIS", [](Bytes &t) { t.resize(1760 + 100); }},
        {"page reference out of range", "ISO88591",
         [](Bytes &t) { put16(t, UCX_HDR_PAGES + 2 * 0x20, 0xFFFE); }},
        {"mapping area beyond the file", "ISO88591", [](Bytes &t) { put16(t, 2, 0x0100); }},
        {"EBCDIC page out of range", "1047",
         [](Bytes &t) { put16(t, UCX_HDR_PAGES + 2 * 0x4E, 0xFF00); }},
        {"lead-byte page out of range", "SJIS",
         [](Bytes &t) { put16(t, UCX_HDR_TO_UCS + 2 * 0x82, 0xFFF0); }},
        {"EBCDIC lead-byte page out of range", "939",
         [](Bytes &t) { put16(t, UCX_HDR_TO_UCS + 2 * 0x50, 0xFFF0); }},
        {"root node out of range", "EUCJP",
         [](Bytes &t) { put16(t, UCX_HDR_TO_UCS + 2 * 0xA4, 0xFFF0); }},
        {"prefix record longer than 14 bytes", "EUCJP",
         [](Bytes &t) { put16(t, 1760 + 16 + 14, 200); }},
        {"truncated node chain", "EUCTW", [](Bytes &t) { t.resize(t.size() - 1000); }},
        {"GB18030 block beyond the file", "GB18030",
         [](Bytes &t) { put16(t, UCX_HDR_GB_BLOCK, 0xFFF0); }},
        {"GB18030 value list cut", "GB18030", [](Bytes &t) { t.resize(t.size() - 100); }},
        {"GB18030 coarse index beyond the file", "GB18030",
         [](Bytes &t) { put16(t, 1760 + UCX_GB_TO_COARSE + 2, 0x7FFF); }},
        {"GB18030 walk off the end of the range list", "GB18030",
         [](Bytes &t) {
             // The GB18030 block starts with eight four-byte offsets, 32 bytes, and the lists
             // follow. Offsets count 16-bit words, hence the factor 2: an offset of 145 lies 290
             // bytes into the lists.
             size_t blk = 1760, ranges = blk + 32 + 2 * get16(t, blk + UCX_GB_TO_RANGES);
             size_t rec = ranges;
             // A range record is four words, 8 bytes, and a first word of 0xFFFF marks the end of
             // the list.
             while (get16(t, rec) != 0xFFFF)
                 rec += 8;
             put16(t, rec, 0x0000); // the end record becomes an empty range at 0
             // The file now stops right behind the altered record, so a search that went on
             // looking for the end mark would leave the image.
             t.resize(rec + 8);
         }},
    };
    for (const Case &c : cases) {
        Bytes t = read_file(kTables + "/" + c.table);
        write_file(dir + "/GOOD", t);
        UcxCodeSet *good = open("good");
        // The unchanged copy has to open first. The refusal of the other copy can then only come
        // from the change made to it.
        ASSERT_NE(good, nullptr) << c.what;
        c.mutate(t);
        write_file(dir + "/BAD", t);
        EXPECT_EQ(open("bad"), nullptr) << c.what;
    }
}

// A single-byte table made by hand: 0xA4 is the substitution byte and U+20AC the value that
// really maps to it.
TEST_F(UcxCodeSetTest, SubstitutionByteOfSingleByteTables) {
    // After the 1760 bytes of header come three 256-byte pages of the from-UCS map: one for
    // U+00xx, one for U+20xx and one shared by all other high bytes.
    Bytes t(1760 + 3 * 256, '\0');
    put16(t, UCX_HDR_MAP, 1760);
    t.replace(UCX_HDR_MAGIC, 3, "ucv");
    t.replace(UCX_HDR_NAME, 4, "SUBT");
    put16(t, UCX_HDR_TYPE, UCX_TYPE_SBCS);
    put16(t, UCX_HDR_SUB_UCS, 0x20AC);
    t[UCX_HDR_SUB_BYTE] = (char)0xA4;
    for (unsigned i = 0; i < 256; i++) {
        // Page references count units of four bytes, so 64 means offset 256 and 128 means offset
        // 512. U+20AC thus reads byte 0xAC of the second page.
        put16(t, UCX_HDR_PAGES + 2 * i, i == 0 ? 0 : i == 0x20 ? 64 : 128);
        // In the other direction ASCII maps to itself, and 0xFFFF marks a byte without a
        // character. Only 0xA4 and 0xE9 are filled in afterwards.
        put16(t, UCX_HDR_TO_UCS + 2 * i, i < 0x80 ? i : 0xFFFF);
    }
    put16(t, UCX_HDR_TO_UCS + 2 * 0xA4, 0x20AC);
    put16(t, UCX_HDR_TO_UCS + 2 * 0xE9, 0xE9);
    // Every entry begins as the substitution byte, so a character that is not set below counts as
    // unmapped, U+00A4 among them.
    for (unsigned i = 0; i < 3 * 256; i++)
        t[1760 + i] = (char)0xA4;
    t[1760 + 0xE9] = (char)0xE9;
    t[1760 + 256 + 0xAC] = (char)0xA4;
    setenv("UCXDIR", dir.c_str(), 1);
    write_file(dir + "/SUBT", t);
    UcxCodeSet *cs = open("subt");
    ASSERT_NE(cs, nullptr);
    char out[16];
    // The 13 bytes are U+20AC, U+00A4, U+00E9, U+4E00 and U+FFFF. The first two both find 0xA4 in
    // the map, but only U+20AC equals the table's substitution character, so it is kept as a real
    // mapping and U+00A4 becomes "?".
    int n = ucx_from_utf8(cs, "\xE2\x82\xAC\xC2\xA4\xC3\xA9\xE4\xB8\x80\xEF\xBF\xBF", 13, out,
                          sizeof out);
    EXPECT_EQ(Bytes(out, n), "\xA4?\xE9??");
    // The three replaced characters are U+00A4, U+4E00 and U+FFFF.
    EXPECT_EQ(cs->uc_count, 3);
    const unsigned short wide[] = {0x20AC, 0xA4};
    n = ucx_from_ucs2(cs, wide, 2, out, sizeof out);
    EXPECT_EQ(Bytes(out, n), "\xA4?");
    n = ucx_to_utf8(cs, "\xA4\x81", 2, out, sizeof out);
    EXPECT_EQ(Bytes(out, n), "\xE2\x82\xAC?");
    // The count belongs to the handle and adds up over calls in both directions: 3 from UTF-8, 1
    // from UCS-2 and 1 for the unmapped byte 0x81.
    EXPECT_EQ(cs->uc_count, 5);
}

// A GB18030 table made by hand with a record of every kind: linear (2), value list (1) and
// other kinds, whose characters are single bytes.
TEST_F(UcxCodeSetTest, Gb18030RecordKinds) {
    // A record is first, last, kind and base. U+4E00 to U+4E0F run linearly from 1000, U+4E10
    // takes entry 0 of the value list, and U+4E11 gives the value 0x41 directly. The record
    // starting with 0xFFFF closes the list.
    std::vector<unsigned> w = {
        0x4E00, 0x4E0F, 2, 1000, 0x4E10, 0x4E10, 1, 0, // from-UCS ranges (words 0-15)
        0x4E11, 0x4E11, 3, 0x41, 0xFFFF, 0xFFFF, 2, 63486,
    };
    // Each of the 128 entries covers 512 code points and names the record where the search starts.
    // U+4E00 falls in entry 39, which begins at record 0; from entry 40 on the search starts at
    // the end record.
    for (unsigned j = 0; j < 128; j++) // from-UCS coarse index (16-143)
        w.push_back(j < 40 ? 0 : 3);
    w.push_back(30000); // from-UCS values (144)
    // The records for the other direction: codes 1 to 16 run linearly from U+4E00 and code 17
    // takes entry 0 of its own value list, U+4E10.
    for (unsigned x : {1u, 16u, 2u, 0x4E00u, 17u, 17u, 1u, 0u, 0xFFFFu, 0u, 0u, 0u})
        w.push_back(x);                // to-UCS ranges (145-156)
    for (unsigned j = 0; j < 128; j++) // to-UCS coarse index (157-284)
        w.push_back(j == 0 ? 0 : 2);
    w.push_back(0x4E10); // to-UCS values (285)
    Bytes t(1760 + 32 + 2 * w.size(), '\0');
    put16(t, UCX_HDR_MAP, 1760);
    t.replace(UCX_HDR_MAGIC, 3, "ucv");
    t.replace(UCX_HDR_NAME, 3, "GBT");
    put16(t, UCX_HDR_TYPE, UCX_TYPE_GB18030);
    put16(t, UCX_HDR_GB_BLOCK, 1760);
    // These are the word positions given beside the lists above, so a change in the length of any
    // list has to be carried over here. Each offset takes four bytes; put16 fills the low half and
    // the zeros of the new string serve as the high half.
    const unsigned offsets[] = {0, 16, 144, 0, 145, 157, 285, 0};
    for (unsigned i = 0; i < 8; i++)
        put16(t, 1760 + 4 * i, offsets[i]);
    for (size_t i = 0; i < w.size(); i++)
        put16(t, 1792 + 2 * i, w[i]);
    setenv("UCXDIR", dir.c_str(), 1);
    write_file(dir + "/GBT", t);
    UcxCodeSet *cs = open("gbt");
    ASSERT_NE(cs, nullptr);
    char out[32];
    // U+4E05 gives 1000 + 5 = 1005. Code 1 is 81 40 and each lead byte has 191 trail values, so
    // 1004 = 5 * 191 + 49 gives 86 71. The value 30000 lies beyond the 126 * 191 = 24066 two-byte
    // codes; the remaining 5933 = 4 * 1260 + 89 * 10 + 3 gives 81 34 DA 33. U+4E11 is the single
    // byte "A".
    int n =
        ucx_from_utf8(cs, "\xE4\xB8\x85\xE4\xB8\x90\xE4\xB8\x91\xE4\xB8\xA0", 12, out, sizeof out);
    EXPECT_EQ(Bytes(out, n), "\x86\x71\x81\x34\xDA\x33"
                             "A?");
    // Only U+4E20, which lies in none of the ranges, was replaced.
    EXPECT_EQ(cs->uc_count, 1);
    // 81 45 is code 6, which runs linearly to U+4E05, and 81 50 is code 17, found in the value
    // list. 81 51 is code 18, which has no record, so only its lead byte is replaced.
    n = ucx_to_utf8(cs, "\x81\x45\x81\x50\x81\x51", 6, out, sizeof out);
    EXPECT_EQ(Bytes(out, n), "\xE4\xB8\x85\xE4\xB8\x90?Q"); // 81 51 unmapped: 'Q' stays
}

TEST_F(UcxCodeSetTest, WithoutTablesTheDefaultIsThePassThroughOsCodeSet) {
    setenv("UCXDIR", dir.c_str(), 1);
    // The test's directory holds no tables, yet initialisation still leaves a usable default. A
    // null handle stands for that default in the calls below.
    EXPECT_EQ(ucx_get_def_cs(), os_cs);
    EXPECT_STREQ(ucx_get_cs_name(nullptr), "OS");
    char out[8];
    // E9 FF is not valid UTF-8, so getting it back unchanged shows that nothing is converted or
    // checked.
    EXPECT_EQ(Bytes(out, ucx_to_utf8(nullptr, "\xE9\xFF", 2, out, sizeof out)), "\xE9\xFF");
    EXPECT_EQ(Bytes(out, ucx_from_utf8(nullptr, "\xC3\xA9", 2, out, sizeof out)), "\xC3\xA9");
    EXPECT_EQ(os_loc_cs, os_cs);
}

TEST_F(UcxCodeSetTest, InitialisationTakesUcxCodesetAndTheSystemCodeSet) {
    // SetUp has dropped the library's state, so the variable is read by the first call that needs
    // the default.
    setenv("UCX_CODESET", "ZUN-1252", 1);
    EXPECT_STREQ(ucx_get_cs_name(nullptr), "1252");
    char out[8];
    EXPECT_EQ(Bytes(out, ucx_to_utf8(nullptr, "\x80", 1, out, sizeof out)), "\xE2\x82\xAC");
    // the C locale's ASCII is aliased to Latin-1
    ASSERT_NE(os_loc_cs, os_cs);
    EXPECT_STREQ(os_loc_cs->uc_name, "ISO88591");
    // freeing the default makes "OS" the default again
    ucx_cs_free(def_cs);
    EXPECT_EQ(ucx_get_def_cs(), os_cs);
    // Tearing down also puts os_loc_cs back to the plain handle. It has to come before the next
    // setting, which would not be read while the library is initialised.
    ucx_uninit();
    EXPECT_EQ(os_loc_cs, os_cs);
    setenv("UCX_CODESET", "NOSUCHTABLE", 1);
    // A code set that cannot be found does not make initialisation fail; the default is then the
    // pass-through handle.
    EXPECT_EQ(ucx_get_def_cs(), os_cs);
    ucx_uninit();
    setenv("UCX_CODESET", "utf-8", 1);
    EXPECT_EQ(ucx_get_def_cs(), utf8_cs);
}

TEST_F(UcxCodeSetTest, DuplicatesShareTheTable) {
    UcxCodeSet *eb = open("939");
    ASSERT_NE(eb, nullptr);
    // State and count get values other than 0 so that the checks below can tell a fresh start from
    // a copy.
    eb->uc_from_state = 1;
    eb->uc_count = 9;
    UcxCodeSet *dup = ucx_dup_handle(eb);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->uc_table, eb->uc_table);
    // The mark tells ucx_cs_free that the table belongs to another handle and must stay.
    EXPECT_EQ(dup->uc_shared, 1);
    EXPECT_EQ(dup->uc_from_state, 0);
    EXPECT_EQ(dup->uc_count, 0);
    EXPECT_STREQ(dup->uc_name, "939");
    // The duplicate did not come from open(), so the test frees it itself.
    ucx_cs_free(dup);
    char out[8];
    // The original still converts after its duplicate is gone, so the shared table was not freed
    // with it. 0xC1 is "A" in EBCDIC.
    EXPECT_EQ(Bytes(out, ucx_to_utf8(eb, "\xC1", 1, out, sizeof out)), "A");
    // the default code set is duplicated for null; set_def_cs(null) means "OS"
    ucx_set_def_cs(eb);
    // The library keeps the very handle it was given and makes no copy, so eb stays owned by the
    // fixture.
    EXPECT_EQ(ucx_get_def_cs(), eb);
    dup = ucx_dup_handle(nullptr);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->uc_table, eb->uc_table);
    ucx_cs_free(dup);
    ucx_set_def_cs(nullptr);
    EXPECT_EQ(ucx_get_def_cs(), os_cs);
    // the default made at initialisation and replaced above is released by ucx_uninit
    // (the leak check of the sanitizer build sees it otherwise)
    EXPECT_EQ(ucx_cs_free(nullptr), 0);
    // The built-in handles are shared by the whole process. Freeing them, like freeing null,
    // returns 0.
    EXPECT_EQ(ucx_cs_free(utf8_cs), 0);
    EXPECT_EQ(ucx_cs_free(os_cs), 0);
}

TEST_F(UcxCodeSetTest, NlspathAndUcxdirSettings) {
    unsetenv("NLSPATH");
    // A variable that is not set reads as an empty string, not as null.
    EXPECT_STREQ(ucx_get_nlspath(), "");
    EXPECT_EQ(ucx_set_nlspath("/a/%N"), 0);
    EXPECT_STREQ(getenv("NLSPATH"), "/a/%N");
    // The new path goes in front, with a colon between it and the old value, so its catalogues are
    // found first.
    EXPECT_EQ(ucx_prepend_nlspath("/b/%N"), 0);
    EXPECT_STREQ(ucx_get_nlspath(), "/b/%N:/a/%N");
    EXPECT_EQ(ucx_set_dir(dir.c_str()), 0);
    EXPECT_EQ(std::string(ucx_get_dir()), dir);
    EXPECT_EQ(ucx_set_dir(kTables.c_str()), 0);
    EXPECT_EQ(std::string(getenv("UCXDIR")), kTables);
    // The new directory is used by the next search without a new initialisation.
    EXPECT_NE(open("1252"), nullptr);
    unsetenv("UCXDIR");
    // The variable was removed behind the library's back and the getter shows it at once.
    EXPECT_STREQ(ucx_get_dir(), "");
}

} // namespace
