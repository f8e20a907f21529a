// The peer side of the BER benchmark: OpenLDAP's liblber doing the same work as the library.
// Its header declares names the library uses too, so it lives in this translation unit alone.
#include <lber.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace peer {

// Encodes the search request of the benchmark and returns its size.
size_t encode_search(int msgid, const char *const *attrs) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{seeiib", msgid, (ber_tag_t)0x63, "ou=people,dc=example,dc=com", 2, 0, 0, 0,
               0);
    ber_printf(ber, "t{t{ss}t{s{ts}}}", (ber_tag_t)0xA0, (ber_tag_t)0xA3, "objectClass", "person",
               (ber_tag_t)0xA4, "cn", (ber_tag_t)0x80, "J");
    ber_printf(ber, "{v}}}", attrs);
    struct berval bv;
    size_t n = ber_flatten2(ber, &bv, 0) == 0 ? bv.bv_len : 0;
    ber_free(ber, 1);
    return n;
}

// Decodes the contents of a search result entry down to every value; returns the values seen.
size_t decode_entry(const char *data, size_t len) {
    struct berval in = {(ber_len_t)len, (char *)data};
    BerElement *ber = ber_init(&in);
    ber_int_t id;
    char *dn = nullptr;
    size_t values = 0;
    if (ber_scanf(ber, "i{a{", &id, &dn) != LBER_ERROR) {
        ber_len_t l;
        while (ber_peek_tag(ber, &l) == 0x30) {
            char *name = nullptr;
            struct berval **vals = nullptr;
            if (ber_scanf(ber, "{a[V]}", &name, &vals) == LBER_ERROR)
                break;
            for (struct berval **v = vals; v != nullptr && *v != nullptr; v++)
                values++;
            ber_memfree(name);
            ber_bvecfree(vals);
        }
    }
    ber_memfree(dn);
    ber_free(ber, 1);
    return values;
}

// Reads count whole messages from the descriptor; with readahead the provider reads in large
// blocks, otherwise ber_get_next's own reads go to the descriptor.
int read_messages(int fd, int count, int readahead) {
    Sockbuf *sb = ber_sockbuf_alloc();
    ber_sockbuf_add_io(sb, &ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER, &fd);
    if (readahead)
        ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
    int got = 0;
    for (int i = 0; i < count; i++) {
        BerElement *ber = ber_alloc_t(0);
        ber_len_t len;
        if (ber_get_next(sb, &len, ber) != 0x30) {
            ber_free(ber, 1);
            break;
        }
        got++;
        ber_free(ber, 1);
    }
    ber_sockbuf_remove_io(sb, &ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER);
    if (readahead)
        ber_sockbuf_remove_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER);
    ber_sockbuf_free(sb);
    return got;
}

} // namespace peer
