// Linked lists: appending, finding by a search function, replacing and counting.
#include <gtest/gtest.h>

#include <cstring>

#include "ldap_link.h"

namespace {

// Returns 1 on a match, the opposite of strcmp, because the list functions take a non-zero result
// as found. The stored data comes first and the search key second.
int same_text(const void *data, const void *key) {
    return strcmp(static_cast<const char *>(data), static_cast<const char *>(key)) == 0;
}

// Shared by every release in the test, so it is set back to 0 before each step whose releases are
// counted.
int released = 0;
void count_release(void *) {
    released++;
}

TEST(LinkList, AttachGetReplaceCountKeepOrderAndReleaseWhatIsReplaced) {
    LDAPLinkList list = {};
    // b and b2 hold equal text in separate arrays: the search sees one key, while the pointer
    // comparisons below tell which of the two is stored.
    char a[] = "a", b[] = "b", b2[] = "b", c[] = "c";
    EXPECT_EQ(ldap_link_count(&list), 0);
    ASSERT_EQ(ldap_link_attach(&list, a), 0);
    ASSERT_EQ(ldap_link_attach(&list, b), 0);
    void *found = nullptr;
    EXPECT_EQ(ldap_link_get(&list, same_text, "b", &found), 0);
    EXPECT_EQ(found, b);
    EXPECT_EQ(ldap_link_get(&list, same_text, "z", &found), 1);

    released = 0;
    EXPECT_EQ(ldap_link_replace(&list, same_text, "b", b2, count_release), 0);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(ldap_link_replace(&list, same_text, "c", c, count_release), 0); // appended
    EXPECT_EQ(ldap_link_count(&list), 3);
    // The order is a, b2, c, read from both ends: the replacement took b's place instead of moving
    // to the end, and the backward links agree.
    EXPECT_EQ(list.ll_first->le_data, a);
    EXPECT_EQ(list.ll_first->le_next->le_data, b2);
    EXPECT_EQ(list.ll_last->le_data, c);
    EXPECT_EQ(list.ll_last->le_prev->le_data, b2);

    released = 0;
    ldap_link_free(&list, count_release);
    EXPECT_EQ(released, 3);
    EXPECT_EQ(ldap_link_count(&list), 0);
    EXPECT_EQ(list.ll_last, nullptr);
}

} // namespace
