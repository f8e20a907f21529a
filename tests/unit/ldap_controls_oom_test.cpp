// Response controls decoded with the allocation harness counting: the array of a long control
// list grows geometrically, and every allocation failure on the way releases what was decoded.
#include "alloc_fail.h"
#include "fber_io.h"
#include "ldap_controls.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

namespace {

// The controls field (tag 0xa0) of a response with n controls, each an OID and no value.
std::string control_list(int n) {
    std::string one = std::string("\x30\x09\x04\x07", 4) + "1.2.3.4";
    std::string body;
    for (int i = 0; i < n; i++)
        body += one;
    std::string out = "\xa0\x84";
    for (int shift = 24; shift >= 0; shift -= 8)
        out += (char)((body.size() >> shift) & 0xff);
    return out + body;
}

int decode(const std::string &octets, LDAPControl ***out) {
    struct berval bv = {(uint32_t)octets.size(), (char *)octets.data()};
    BerElement *ber = fber_init2(&bv);
    if (ber == nullptr)
        return LDAP_NO_MEMORY;
    ber->ber_xlate_opt = 1;
    int rc = get_ctrls_from_ber(ber, out);
    fber_free(ber);
    return rc;
}

// Each control takes its record and its OID; growing the array one slot per control would add a
// reallocation (and a copy of the whole array) for every one of them.
TEST(ControlsOom, LongControlListGrowsItsArrayGeometrically) {
    if (!korvtest::alloc_fail_available())
        GTEST_SKIP() << "the allocation-failure harness is not available in this build";
    const int n = 4096;
    std::string octets = control_list(n);
    LDAPControl **list = nullptr;
    korvtest::alloc_fail_begin(0);
    int rc = decode(octets, &list);
    korvtest::AllocWindow w = korvtest::alloc_fail_end();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ldap_count_controls(list), n);
    ldap_controls_free(list);
    EXPECT_LT(w.allocations, 2L * n + 64);
}

TEST(ControlsOom, EveryAllocationOfAControlListFailsCleanly) {
    if (!korvtest::alloc_fail_available())
        GTEST_SKIP() << "the allocation-failure harness is not available in this build";
    std::string octets = control_list(9);
    korvtest::alloc_fail_walk([&](long nth) {
        LDAPControl **list = nullptr;
        int rc = decode(octets, &list);
        // A string that cannot be allocated is a failed decode for the codec.
        EXPECT_TRUE(rc == 0 || rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR)
            << nth << " " << rc;
        if (rc != 0) {
            EXPECT_EQ(list, nullptr) << nth;
        }
        ldap_controls_free(list);
    });
}

} // namespace
