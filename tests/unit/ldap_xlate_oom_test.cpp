// Translation under allocation failure: selecting a code page, opening the converters and
// translating either direction give 90 (or the set-up's 82) and leave nothing allocated; the
// caller's buffer is kept.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc_fail.h"
#include "ldap_charset.h"
#include "ldap_xlate.h"

namespace {

// The converters are opened before the walk (they live on, as the process's), so each run
// covers the allocations of one translation in each direction.
TEST(XlateOom, EveryAllocationFailureIsReportedAndLeaksNothing) {
    if (!korvtest::alloc_fail_available())
        GTEST_SKIP() << "allocation-failure harness not available under a sanitizer";
    setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1);
    struct {
        const char *charset;
        std::string local;
        bool unicode; // the Unicode route, whose conversions gather chunks
    } cases[] = {{"ISO-8859-1",
                  "Gr\xFC\xDF"
                  "e",
                  false},
                 {"GB18030",
                  "Gr\xA8\xB9\x81\x30\x89\x38"
                  "e",
                  false},
                 {"GB18030",
                  "Gr\xA8\xB9\x81\x30\x89\x38"
                  "e",
                  true}};
    for (const auto &c : cases) {
        if (c.unicode)
            setenv("LDAP_USE_UNICODE", "yes", 1);
        ASSERT_EQ(ldap_set_iconv_local_charset(c.charset), 0);
        char warm[] = "xy";
        char *w = warm;
        uint32_t wlen = 2;
        ASSERT_EQ(xlate_local_to_utf8(&w, &wlen, 0), 0);
        free(w);
        w = warm;
        wlen = 3;
        ASSERT_EQ(xlate_utf8_to_local(&w, &wlen, 0), 0);
        free(w);
        long allocations = korvtest::alloc_fail_walk([&](long nth) {
            char local[16], utf8[] = "Gr\xC3\xBC\xC3\x9F"
                                     "e";
            memcpy(local, c.local.c_str(), c.local.size() + 1);
            char *buf = local, *back = utf8;
            uint32_t len = (uint32_t)c.local.size(), blen = sizeof utf8;
            int rc = xlate_local_to_utf8(&buf, &len, 0);
            int rc2 = xlate_utf8_to_local(&back, &blen, 0);
            EXPECT_TRUE(rc == 0 || rc == 90) << nth << " " << rc;
            EXPECT_TRUE(rc2 == 0 || rc2 == 90) << nth << " " << rc2;
            if (rc == 0) {
                EXPECT_EQ(std::string(buf, len), "Gr\xC3\xBC\xC3\x9F"
                                                 "e");
                free(buf);
            } else {
                EXPECT_TRUE(buf == local && len == c.local.size()) << nth; // kept on failure
            }
            if (rc2 == 0) {
                EXPECT_EQ(std::string(back), c.local);
                free(back);
            } else {
                EXPECT_TRUE(back == utf8 && blen == sizeof utf8) << nth;
            }
        });
        if (c.unicode)
            EXPECT_GT(allocations, 2) << c.charset;
        else
            EXPECT_EQ(allocations, 2) << c.charset;
    }
}

} // namespace
