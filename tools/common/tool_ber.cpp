// Small BER helpers of the tools: see tool_ber.h.
#include "tool_ber.h"

std::string ber_tlv(unsigned char tag, const std::string &contents) {
    std::string out(1, static_cast<char>(tag));
    size_t n = contents.size();
    if (n < 128) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (; n > 0; n >>= 8)
            len.insert(len.begin(), static_cast<char>(n & 0xff));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + contents;
}
