// Requests are encoded into elements sized for them: a request far beyond the default buffer,
// and one whose translated strings outgrow its estimate, reach the server byte-exact.
#include "ber_test_util.h"
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "fencode.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_unbind.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The encoder's fixed forms: constructed elements always with four length octets, primitive
// ones with one up to 127 octets, else four.
std::string be32(size_t n) {
    return {'\x84', (char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
}
std::string cons(unsigned char tag, const std::string &body) {
    return std::string(1, (char)tag) + be32(body.size()) + body;
}
std::string prim(unsigned char tag, const std::string &body) {
    std::string len = body.size() < 128 ? std::string(1, (char)body.size()) : be32(body.size());
    return std::string(1, (char)tag) + len + body;
}

// ISO-8859-1 to UTF-8: every octet from 0x80 takes two, so strings grow past a request's
// estimate; the other directions copy.
int latin1_to_utf8(char **data, uint32_t *len, int release) {
    std::string out;
    for (uint32_t i = 0; i < *len; i++) {
        unsigned char c = (unsigned char)(*data)[i];
        if (c < 0x80) {
            out += (char)c;
        } else {
            out += (char)(0xc0 | c >> 6);
            out += (char)(0x80 | (c & 0x3f));
        }
    }
    char *block = (char *)malloc(out.size() + 1);
    memcpy(block, out.c_str(), out.size() + 1);
    if (release)
        free(*data);
    *data = block;
    *len = (uint32_t)out.size();
    return 0;
}
const BerXlateOps latin1_ops = {latin1_to_utf8, korvtest::copy_text, korvtest::copy_text};

std::string utf8_of(const std::string &latin1) {
    char *p = strdup(latin1.c_str());
    uint32_t len = (uint32_t)latin1.size();
    latin1_to_utf8(&p, &len, 1);
    std::string out(p, len);
    free(p);
    return out;
}

struct SearchCase {
    const char *name;
    bool translated; // ld_utf8_xlate 0 with the ISO-8859-1 table above
    std::string base;
    std::string value; // of each of the filter's equality items
    int items;
    int attrs;
};

} // namespace

TEST(RequestSize, SearchesBeyondTheirElementAreWrittenByteExact) {
    const SearchCase cases[] = {
        // A filter of 10,000 octets and 500 attributes: ten times the default buffer.
        {"large", false, "ou=people,dc=example,dc=com", "v0000", 1000, 500},
        // Every octet of base and filter values doubles in translation.
        {"translated", true, std::string(8000, '\xe9'), std::string(50, '\xfc'), 1, 3},
    };
    const BerXlateOps *installed = ber_get_xlate_ops();
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.name);
        korvtest::FakeScript s;
        s.read().reply([](const korvtest::FakeRequest &r) { return korvtest::search_done(r.id); });
        korvtest::FakeLdapServer srv(s);
        std::string host = srv.host_port();
        LDAP *ld = ldap_init(&host[0], 0);
        ASSERT_NE(ld, nullptr);
        if (c.translated) {
            ber_set_xlate_ops(&latin1_ops);
            ld->ld_utf8_xlate = 0;
        }
        std::string filter = "(|";
        std::string items;
        for (int i = 0; i < c.items; i++) {
            filter += "(cn=" + c.value + ")";
            std::string wire = c.translated ? utf8_of(c.value) : c.value;
            items += cons(0xa3, prim(0x04, "cn") + prim(0x04, wire));
        }
        filter += ")";
        std::vector<std::string> names;
        std::vector<char *> attrs;
        std::string attr_list;
        for (int i = 0; i < c.attrs; i++) {
            names.push_back("attribute" + std::to_string(i));
            attr_list += prim(0x04, names.back());
        }
        for (std::string &n : names)
            attrs.push_back(&n[0]);
        attrs.push_back(nullptr);
        std::string value(3000, 'c');
        LDAPControl ctl = {const_cast<char *>("1.2.3.4"), {(uint32_t)value.size(), &value[0]}, 1};
        LDAPControl *ctls[] = {&ctl, nullptr};

        int id = -1;
        ASSERT_EQ(ldap_search_ext(ld, c.base.c_str(), 2, filter.c_str(), attrs.data(), 0, ctls,
                                  nullptr, nullptr, 0, &id),
                  0);
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_result(ld, id, 1, nullptr, &res), 0x65);
        ldap_msgfree(res);
        ber_set_xlate_ops(installed);

        std::string base = c.translated ? utf8_of(c.base) : c.base;
        std::string op = prim(0x04, base) + "\x0a\x01\x02" + std::string("\x0a\x01\x00", 3) +
                         std::string("\x02\x01\x00\x02\x01\x00\x01\x01\x00", 9) +
                         cons(0xa1, items) + cons(0x30, attr_list);
        std::string control =
            cons(0x30, prim(0x04, "1.2.3.4") + "\x01\x01\xff" + prim(0x04, value));
        std::string want = cons(0x30, std::string("\x02\x01", 2) + (char)id + cons(0x63, op) +
                                          cons(0xa0, control));
        std::vector<korvtest::FakeRequest> got = srv.received();
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0].bytes.size(), want.size());
        EXPECT_TRUE(got[0].bytes == want);
        ldap_unbind(ld);
    }
}

namespace {

// A search whose filter is far larger than what the loopback socket buffers hold while the
// fake server reads nothing: its thread stays the connection's sending thread until the server
// reads again.
std::string huge_filter() {
    return "(cn=" + std::string(16 << 20, 'x') + ")";
}

// A base search with no time-out on its write: its id, or -1.
int base_search(LDAP *ld, const char *base, const std::string &filter) {
    int id = -1;
    return ldap_search_ext(ld, base, 0, filter.c_str(), nullptr, 0, nullptr, nullptr, nullptr, 0,
                           &id) == 0
               ? id
               : -1;
}

// Waits (bounded) until a thread sends on conn; read under the lock that guards it.
bool someone_sends(LDAPConn *conn) {
    for (int i = 0; i < 3000; i++) {
        pthread_mutex_lock(&conn->lc_write_mutex);
        int sending = conn->lc_writing;
        pthread_mutex_unlock(&conn->lc_write_mutex);
        if (sending)
            return true;
        usleep(1000);
    }
    return false;
}

} // namespace

// A thread that finds another one sending leaves its request to it and comes back at once; the
// request goes out whole, after the one being sent, and its results come as usual.
TEST(WriteQueue, ARequestLeftToTheSendingThreadGoesOutWholeAfterIt) {
    korvtest::FakeScript s;
    s.sleep(1000)
        .read()
        .reply([](const korvtest::FakeRequest &r) { return korvtest::search_done(r.id); })
        .read()
        .reply([](const korvtest::FakeRequest &r) { return korvtest::search_done(r.id, 32); });
    korvtest::FakeLdapServer srv(s);
    korvtest::FakeSession c(srv);
    std::string big = huge_filter();
    std::atomic<bool> big_sent{false};
    int big_id = -1;
    std::thread sender([&] {
        big_id = base_search(c.ld, "o=big", big);
        big_sent = true;
    });
    ASSERT_TRUE(someone_sends(c.ld->ld_defconn));
    int small_id = base_search(c.ld, "o=small", "(cn=s)");
    EXPECT_FALSE(big_sent.load()) << "the small request waited for the big one";
    sender.join();
    ASSERT_GT(big_id, 0);
    ASSERT_GT(small_id, big_id);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(c.ld, small_id, 1, nullptr, &res), 0x65);
    EXPECT_EQ(ldap_result2error(c.ld, res, 1), 32);
    ASSERT_EQ(ldap_result(c.ld, big_id, 1, nullptr, &res), 0x65);
    EXPECT_EQ(ldap_result2error(c.ld, res, 1), 0);
    std::vector<korvtest::FakeRequest> got = srv.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].id, big_id);
    EXPECT_GT(got[0].bytes.size(), big.size());
    EXPECT_EQ(got[1].id, small_id);
    EXPECT_EQ(got[1].op, 0x63);
    EXPECT_NE(got[1].bytes.find("o=small"), std::string::npos);
    EXPECT_TRUE(srv.errors().empty());
}

// When the sending thread's send fails, the requests left to it are never sent: the connection
// fails, and their waits report 81 as a failed write of their own would.
TEST(WriteQueue, AFailedSendReachesTheRequestsLeftToTheSender) {
    korvtest::FakeScript s;
    s.sleep(500).close();
    korvtest::FakeLdapServer srv(s);
    korvtest::FakeSession c(srv);
    std::string big = huge_filter();
    int big_id = 0, big_code = 0;
    std::thread sender([&] {
        big_id = base_search(c.ld, "o=big", big);
        big_code = ldap_get_errno(c.ld);
    });
    ASSERT_TRUE(someone_sends(c.ld->ld_defconn));
    int small_id = base_search(c.ld, "o=small", "(cn=s)");
    EXPECT_GT(small_id, 0);
    sender.join();
    EXPECT_EQ(big_id, -1);
    EXPECT_EQ(big_code, 81);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(c.ld, small_id, 1, nullptr, &res), -1);
    EXPECT_EQ(ldap_get_errno(c.ld), 81);
    EXPECT_EQ(res, nullptr);
}
