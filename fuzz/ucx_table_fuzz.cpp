// Fuzzes the table check: a generated table of each family with bytes overwritten and its end
// cut, or a whole image from the input, is loaded from a memory file; whatever the check lets
// through is then converted in every direction, so a converter reading outside the image
// shows up under the address sanitizer.
#include "ucx_fuzz_common.h"

#include <sys/mman.h>

#include <fstream>
#include <sstream>
#include <vector>

static const char *const bases[] = {"ISO88591", "1047", "SJIS", "939", "EUCJP", "GB18030"};

static std::string base_image(size_t which) {
    static std::string images[sizeof bases / sizeof bases[0]];
    if (images[which].empty()) {
        std::ifstream f(ucx_fuzz_table_dir() + "/" + bases[which], std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        images[which] = s.str();
        if (images[which].empty())
            abort();
    }
    return images[which];
}

// Input: a selector byte; for a base table a cut byte and then patches of a 24-bit offset
// (within the table) and a byte value; otherwise the image itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint8_t sample[] = "Az09 \xC3\xA9\xE2\x82\xAC\xE3\x81\x82\xF0\x9F\x98\x80"
                                    "\x81\x40\x81\x30\x81\x30\x0E\x45\x45\x0F\x8F\xB0\xA1"
                                    "\x8E\xB1\x82\xA0\xFE\xFE\xA4\xA2\x00\xFF\x80";
    if (size < 2)
        return 0;
    const size_t nbases = sizeof bases / sizeof bases[0];
    std::string image;
    if (data[0] % 8 < nbases) {
        image = base_image(data[0] % 8);
        if (data[1] != 0)
            image.resize(image.size() * data[1] / 256);
        for (size_t i = 2; i + 4 <= size && !image.empty(); i += 4) {
            size_t at = data[i] | data[i + 1] << 8 | data[i + 2] << 16;
            // most patches land in the header and the first pages, where the references are
            at = (data[i + 2] & 0x80) ? at % image.size()
                                      : at % (image.size() < 4096 ? image.size() : 4096);
            image[at] = (char)data[i + 3];
        }
    } else {
        image.assign((const char *)data + 1, size - 1);
    }
    int fd = memfd_create("ucx-table", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, image.data(), image.size()) != (ssize_t)image.size()) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    UcxCodeSet *cs = ucx_cs_new(path);
    close(fd);
    if (cs == nullptr)
        return 0;
    std::vector<uint8_t> text(sample, sample + sizeof sample - 1);
    text.insert(text.end(), data, data + (size < 512 ? size : 512));
    unsigned short *buf = (unsigned short *)malloc(text.size() + 1);
    memcpy(buf, text.data(), text.size());
    static const uint8_t rooms[] = {40, 3, 1, 16, 2};
    ucx_fuzz_convert(cs, (const uint8_t *)buf, text.size(), rooms, sizeof rooms);
    // every UCS-2 value once, so that every page is looked up
    unsigned short *all = (unsigned short *)malloc(2 * 0x10000);
    for (unsigned u = 0; u < 0x10000; u++)
        all[u] = (unsigned short)u;
    char out[64];
    const unsigned short *p = all;
    size_t left = 0x10000;
    while (left > 0) {
        char *o = out;
        size_t oleft = sizeof out;
        if (ucx_from_ucs2_r(cs, &p, &left, &o, &oleft) == 2)
            break;
    }
    free(all);
    free(buf);
    ucx_cs_free(cs);
    return 0;
}
