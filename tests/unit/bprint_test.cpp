// Dumps of BER data: the octets reach the trace, password values never do.
#include "bprint.h"

#include "fber_io.h"
#include "fencode.h"
#include "lber_int.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "ber_test_util.h"

using korvtest::BerTrace;
using korvtest::hex;

namespace {

using korvtest::Element;

Element untranslating() {
    Element ber(fber_alloc());
    ber->ber_xlate_opt = 1;
    return ber;
}

// Takes the octets up to the write position, so it suits an element being encoded; for a received
// one the content ends at ber_end.
std::string encoded(const BerElement *ber) {
    return std::string(ber->ber_buf, (size_t)(ber->ber_ptr - ber->ber_buf));
}

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// A search result entry as a server sends it (minimal lengths), attribute name in any case.
std::string entry_with_password(const std::string &name, const std::string &pw) {
    // Each length is written as a single char, so every part must stay below 128 octets. An
    // 8-octet password gives 10 octets, and with the 5 of the second value the set holds 15 (0F).
    std::string vals = std::string("\x04") + (char)pw.size() + pw +
                       "\x04\x03"
                       "two";
    std::string set = std::string("\x31") + (char)vals.size() + vals;
    std::string attr = std::string("\x04") + (char)name.size() + name + set;
    std::string cn = hex("30 08 04 02 63 6E 31 02 04 00");
    // The first length cannot be right before `cn` is counted and is patched on the next line.
    // With "userpassword", attr is 31 octets and attrs 2 + 2 + 31 + 10 = 45, so the patched length
    // is 43.
    std::string attrs =
        std::string("\x30") + (char)(attr.size() + 2) + "\x30" + (char)attr.size() + attr + cn;
    attrs[1] = (char)(attrs.size() - 2);
    std::string op = hex("04 04") + "cn=x" + attrs;
    // The result begins at the message id. The outer 30 header is left out, and the reader test
    // adds it.
    return hex("02 01 02") + "\x64" + (char)op.size() + op;
}

} // namespace

TEST(BerDump, RawBufferIsDumpedUnchanged) {
    BerTrace trace(LBER_BER_MASK);
    // The sequence covers only the first 5 octets; the 20 after it belong to no element and must
    // still reach the trace.
    std::string data = hex("30 03 02 01 05") + "hello world, twenty+";
    lber_bprint(data.data(), (uint32_t)data.size());
    EXPECT_EQ(data, trace.dumped_octets());
}

TEST(BerDump, NothingIsWrittenWithoutTheBerMask) {
    BerTrace trace(0x0001);
    std::string data = "abc";
    fber_bprint(data.data(), 3);
    EXPECT_EQ("", trace.text());
}

// The names cover upper, lower and mixed case, options behind a semicolon and numeric OIDs.
// Masking puts one x in place of each octet, so the dump keeps its size and the 8-octet password
// becomes eight x.
TEST(BerDump, PasswordAttributeValuesAreMaskedByNameOrOidInEveryCase) {
    for (const char *name :
         {"userpassword", "userPassword", "USERPASSWORD", "userPassword;binary", "2.5.4.35",
          "authPassword", "AUTHPASSWORD;x-y", "1.3.6.1.4.1.4203.1.3.4"}) {
        BerTrace trace(LBER_BER_MASK);
        std::string entry = entry_with_password(name, "s3cr3tpw");
        // Kept to show that masking works on the dump alone and leaves the caller's buffer as it
        // was.
        std::string copy = entry;
        fber_bprint(entry.data(), (uint32_t)entry.size());
        std::string dumped = trace.dumped_octets();
        EXPECT_EQ(entry.size(), dumped.size()) << name;
        EXPECT_FALSE(contains(dumped, "s3cr3tpw")) << name;
        EXPECT_FALSE(contains(dumped, "two")) << name; // every value of the attribute
        EXPECT_TRUE(contains(dumped, "xxxxxxxx")) << name;
        EXPECT_TRUE(contains(dumped, "cn=x")) << name;
        EXPECT_EQ(copy, entry) << name;
    }
}

// A SET of values in the indefinite form (31 80 ... 00 00) gives no length to go by: the masking
// takes everything after the name.
TEST(BerDump, IndefiniteLengthSetOfPasswordValuesIsMasked) {
    BerTrace trace(LBER_BER_MASK);
    // The four zero octets at the end are two end markers, the first for the set and the second
    // for the sequence around it.
    std::string data =
        hex("30 80 04 0C") + "userPassword" + hex("31 80 04 08") + "s3cr3tpw" + hex("00 00 00 00");
    fber_bprint(data.data(), (uint32_t)data.size());
    std::string dumped = trace.dumped_octets();
    EXPECT_EQ(data.size(), dumped.size());
    EXPECT_FALSE(contains(dumped, "s3cr3tpw"));
    EXPECT_TRUE(contains(dumped, "userPassword"));
}

TEST(BerDump, FourOctetLengthFormsAreMaskedToo) {
    BerTrace trace(LBER_BER_MASK);
    Element ber = untranslating();
    std::string pw(200, 'P');
    struct berval v = {(uint32_t)pw.size(), pw.data()};
    struct berval *vals[] = {&v, nullptr};
    ASSERT_EQ(0, fber_printf(ber.get(), "{it{s{{s[V]}}}}", 5, 0x66u, "cn=x", "userPassword", vals));
    std::string before = encoded(ber.get());
    fber_dump(ber.get(), 0);
    std::string dumped = trace.dumped_octets();
    EXPECT_EQ(before.size(), dumped.size());
    // Two letters are searched because "userPassword" itself contains one P; a pair can only come
    // from the value.
    EXPECT_FALSE(contains(dumped, "PP"));
    EXPECT_EQ(before, encoded(ber.get()));
}

TEST(BerDump, SimpleBindCredentialsAreMaskedEvenInAPartialDump) {
    Element ber = untranslating();
    // A bind request (0x60) with version 3, a name and the simple credentials under tag 0x80.
    ASSERT_EQ(0, fber_printf(ber.get(), "{it{ists}}", 1, 0x60u, 3, "cn=admin", 0x80u, "hunter22"));
    std::string req = encoded(ber.get());
    size_t pw_at = req.find("hunter22");
    ASSERT_NE(std::string::npos, pw_at);
    // The dump starts at the beginning, at the last length octet before the password, and three
    // octets into it. In the last two cases the dumped part no longer shows the tag that marks a
    // password, so the masking has to be worked out from the whole request.
    for (uint32_t from : {0u, (uint32_t)pw_at - 1, (uint32_t)pw_at + 3}) {
        BerTrace trace(LBER_BER_MASK);
        ber_bprint_from(req.data(), (uint32_t)req.size(), from);
        std::string dumped = trace.dumped_octets();
        EXPECT_EQ(req.size() - from, dumped.size());
        EXPECT_FALSE(contains(dumped, "hunt")) << from;
        // Starting at offset 3 would leave "ter22", which the search for "hunt" alone would miss.
        EXPECT_FALSE(contains(dumped, "er22")) << from;
        if (from == 0) {
            EXPECT_TRUE(contains(dumped, "cn=admin"));
        }
    }

    // The flush of the request dumps it masked as well.
    BerTrace trace(LBER_BER_MASK);
    korvtest::SocketPair sp;
    korvtest::PlainSockbuf sb(sp.wr);
    ASSERT_EQ(0, fber_flush_nb(&sb, ber.get()));
    EXPECT_FALSE(contains(trace.dumped_octets(), "hunter22"));
    EXPECT_TRUE(contains(sp.received(), "hunter22")); // the wire carries it
}

TEST(BerDump, SaslCredentialsAreMasked) {
    BerTrace trace(LBER_BER_MASK);
    Element ber = untranslating();
    // The credentials contain NUL octets, so their length is passed: 1 + 4 + 1 + 8 = 14. Only they
    // are masked; the mechanism name stays readable.
    ASSERT_EQ(0, fber_printf(ber.get(), "{it{ist{so}}}", 2, 0x60u, 3, "", 0xA3u, "PLAIN",
                             "\0user\0pa55word", 14));
    fber_dump(ber.get(), 0);
    std::string dumped = trace.dumped_octets();
    EXPECT_TRUE(contains(dumped, "PLAIN"));
    EXPECT_FALSE(contains(dumped, "pa55"));
}

TEST(BerDump, ElementDumpTraceLines) {
    BerTrace trace(LBER_BER_MASK);
    Element ber = untranslating();
    // Encodes to 9 octets: a 6-octet sequence header with a four-octet length, then 02 01 01.
    ASSERT_EQ(0, fber_printf(ber.get(), "{i}", 1));
    fber_dump_with_fd(ber.get(), 0, 7);
    std::string t = trace.text();
    EXPECT_TRUE(contains(t, "fber_dump_with_fd: buf="));
    EXPECT_TRUE(contains(t, " sd=7\n"));
    EXPECT_TRUE(contains(t, "          current len=9, contents:\n"));
    fber_reset(ber.get(), 1);
    // Steps over the 6-octet header. With 1 as its second argument the dump counts what is left to
    // read, 9 - 6 = 3.
    ber->ber_ptr += 6;
    fber_dump(ber.get(), 1);
    EXPECT_TRUE(contains(trace.text(), "          current len=3, contents:\n"));
}

TEST(BerDump, ReaderDumpOfAnEntryMasksThePassword) {
    std::string entry = entry_with_password("userPassword", "r34dp4ss");
    // The entry is 56 octets long, so the header is 30 81 38. The dump covers the content only,
    // which is why its size is compared with the entry and not with msg.
    std::string msg = std::string("\x30\x81") + (char)entry.size() + entry;
    korvtest::SocketPair sp;
    korvtest::PlainSockbuf sb(sp.rd);
    sp.send(msg);
    BerTrace trace(LBER_BER_MASK);
    Element ber(fber_alloc());
    int state = 0;
    ASSERT_EQ(0x30u, fber_get_next_nb(&sb, ber.get(), &state));
    EXPECT_NE(std::string::npos, trace.text().find("fber_get_next_nb: tag 0x30 len="));
    std::string dumped = trace.dumped_octets();
    EXPECT_EQ(entry.size(), dumped.size());
    EXPECT_FALSE(contains(dumped, "r34dp4ss"));
    // The masking must not reach the element: the decoder still gets the real password.
    EXPECT_EQ(entry, std::string(ber->ber_buf, (size_t)(ber->ber_end - ber->ber_buf)));
}
