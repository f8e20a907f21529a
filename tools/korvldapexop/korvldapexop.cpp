// korvldapexop: sends one extended operation, with ldapexop's command line, output and exit
// statuses: "whoami", "cancel ID", "refresh DN TTL", or an OID with an optional value
// ("OID:text" or "OID::base64"), whose response is printed as LDIF.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"
#include "decode.h"
#include "ldap_controls.h"
#include "ldap_exops.h"
#include "ldap_free.h"
#include "ldap_message.h"
#include "ldap_result.h"
#include "tool_ber.h"
#include "tool_connect.h"
#include "tool_options.h"

namespace {

constexpr const char *kCancelOid = "1.3.6.1.1.8";
constexpr const char *kRefreshOid = "1.3.6.1.4.1.1466.101.119.1";

const ToolDoc kDoc = {
    "send an extended operation to an LDAP server",
    "[options] whoami | cancel ID | refresh DN TTL | OID[:VALUE|::BASE64]",
    "Sends one extended operation, with ldapexop's command line and output: whoami prints\n"
    "the bound identity, cancel asks the server to cancel the operation of message ID,\n"
    "refresh renews a dynamic entry (RFC 2589) and prints its new time to live, and any\n"
    "other operation by its OID prints the response's OID and value as LDIF. The exit\n"
    "status is 0 on success, 1 when the operation failed or the command line is bad, the\n"
    "bind's result code when the bind failed.",
};

// A BER INTEGER's contents.
std::string ber_integer(long v) {
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>(v & 0xff));
        v >>= 8;
    } while (v != 0 && v != -1);
    if ((out[0] & 0x80) != 0 && v == 0)
        out.insert(out.begin(), '\0');
    return out;
}

// A number of the command line; false when it is not one.
bool number(const char *text, long *out) {
    char *end = nullptr;
    *out = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && *out >= 0 && *out <= 0x7fffffff;
}

} // namespace

int main(int argc, char **argv) {
    tool_name = "korvldapexop";
    ToolOptions o;
    int first = 0;
    int rc = tool_parse_command_line(argc, argv, o, {}, kDoc, &first);
    if (rc != kGo)
        return rc;
    if (first == argc)
        return tool_usage_error("%s", "name an extended operation");
    std::string what = argv[first];
    std::string oid, value;
    bool has_value = false;
    long n = 0, ttl = 0;
    if (what == "whoami" && argc - first == 1) {
    } else if (what == "cancel" && argc - first == 2 && number(argv[first + 1], &n)) {
        oid = kCancelOid;
        value = ber_tlv(0x30, ber_tlv(0x02, ber_integer(n)));
        has_value = true;
    } else if (what == "refresh" && argc - first == 3 && number(argv[first + 2], &ttl)) {
        oid = kRefreshOid;
        value = ber_tlv(0x30, ber_tlv(0x80, argv[first + 1]) + ber_tlv(0x81, ber_integer(ttl)));
        has_value = true;
    } else if (argc - first == 1 && isdigit(static_cast<unsigned char>(what[0]))) {
        if (!tool_split_value(what, oid, value, &has_value))
            return kUsageError;
    } else {
        return tool_usage_error("\"%s\": want whoami, cancel ID, refresh DN TTL or an OID",
                                what.c_str());
    }
    ToolSession s{o};
    if ((rc = tool_servers(s)) != kGo)
        return rc;
    if (o.dry_run)
        return 0;
    rc = tool_start(s);
    if (rc != 0 || oid.empty()) {
        if (rc == 0)
            rc = tool_print_whoami(s) == 0 ? 0 : 1;
        tool_end(s);
        return rc;
    }
    struct berval bv = {static_cast<uint32_t>(value.size()), value.data()};
    int id = -1;
    if (rc == 0)
        rc = ldap_extended_operation(s.ld, oid.c_str(), has_value ? &bv : nullptr, tool_controls(s),
                                     nullptr, &id);
    ToolResult r;
    if (rc != 0) {
        tool_report_failure(s, "ldap_extended_operation", rc, true);
    } else if ((rc = tool_wait_result(s, id, "ldap_extended_operation", r, true)) != 0) {
        if (r.message != nullptr)
            tool_print_error("ldap_parse_result", r);
    } else {
        char *got_oid = nullptr;
        struct berval *data = nullptr;
        rc = ldap_parse_extended_result(s.ld, r.message, &got_oid, &data, 0);
        if (rc != 0) {
            tool_report_failure(s, "ldap_parse_extended_result", rc, false);
        } else if (oid == kRefreshOid) {
            // {newttl [1] INTEGER}
            BerElement whole = inner(BerElement{}, data != nullptr ? data->bv_val : nullptr,
                                     data != nullptr ? data->bv_len : 0);
            const char *at = nullptr;
            uint32_t len = 0;
            long newttl = -1;
            if (data != nullptr && next_element(whole, &at, &len) == 0x30) {
                BerElement seq = inner(whole, at, len);
                if (next_element(seq, &at, &len) == 0x81 && len > 0 && len <= 4) {
                    newttl = 0;
                    for (uint32_t i = 0; i < len; i++)
                        newttl = newttl << 8 | static_cast<unsigned char>(at[i]);
                }
            }
            if (newttl >= 0) {
                printf("newttl=%ld\n", newttl);
            } else {
                fprintf(stderr, "%s: the refresh response cannot be decoded\n", tool_name);
                rc = LDAP_DECODING_ERROR;
            }
        } else if (oid != kCancelOid) {
            printf("# extended operation response\n");
            if (got_oid != nullptr && *got_oid != '\0')
                printf("oid: %s\n", got_oid);
            if (data != nullptr)
                printf(
                    "data:: %s\n",
                    ldif_base64(reinterpret_cast<const unsigned char *>(data->bv_val), data->bv_len)
                        .c_str());
        }
        ldap_memfree(got_oid);
        ber_bvfree(data);
    }
    ldap_controls_free(r.controls);
    ldap_msgfree(r.message);
    tool_end(s);
    return rc == 0 ? 0 : 1;
}
