// Request and response controls: records and lists, their encoding into requests and decoding
// from responses and entries, the handle's default controls, the controls of the last bind,
// and the creators and parsers of the individual controls the library knows.
#ifndef KORV_LDAP_CONTROLS_H
#define KORV_LDAP_CONTROLS_H

#include <stdint.h>

#include "ldap_int.h"

#define LDAP_CONTROL_PAGEDRESULTS "1.2.840.113556.1.4.319"
#define LDAP_CONTROL_SORTREQUEST "1.2.840.113556.1.4.473"
#define LDAP_CONTROL_SORTRESPONSE "1.2.840.113556.1.4.474"
#define LDAP_CONTROL_PERSISTENTSEARCH "2.16.840.1.113730.3.4.3"
#define LDAP_CONTROL_ENTRYCHANGE "2.16.840.1.113730.3.4.7"
#define LDAP_CONTROL_PROXYAUTH "2.16.840.1.113730.3.4.18"
#define LDAP_CONTROL_ASSERT "1.3.6.1.1.12"
#define LDAP_CONTROL_VLVREQUEST "2.16.840.1.113730.3.4.9"
#define LDAP_CONTROL_VLVRESPONSE "2.16.840.1.113730.3.4.10"
#define LDAP_CONTROL_CHAINING_AUDIT "1.3.18.0.2.10.22"
#define LDAP_CONTROL_GROUP "1.3.18.0.2.10.21"
#define LDAP_CONTROL_MODIFY_GROUPS_ONLY "1.3.18.0.2.10.25"
#define LDAP_CONTROL_OMIT_GROUP_RI "1.3.18.0.2.10.26"
#define LDAP_CONTROL_TRANSACTION "1.3.18.0.2.10.5"
#define LDAP_CONTROL_LIMIT_NUM_VALUES "1.3.18.0.2.10.30"
#define LDAP_CONTROL_RETURN_DELETED "1.3.18.0.2.10.33"
#define LDAP_UNAVAILABLE_CRITICAL_EXTENSION 12

// One key of a server-side sort.
struct LDAPsortkey {
    char *sk_attrtype;
    char *sk_matchrule; // null when none
    int sk_reverse;     // 1 for descending
};
typedef struct LDAPsortkey LDAPsortkey;

// What a virtual list view request asks for.
struct LDAPVLVInfo {
    int vlv_version; // not read
    int vlv_before_count;
    int vlv_after_count;
    int vlv_offset;
    int vlv_count;
    struct berval *vlv_attrvalue; // assertion value, or null for the offset form
    struct berval *vlv_context;   // context identifier of the previous response, or null
};
typedef struct LDAPVLVInfo LDAPVLVInfo;

// One attribute of a value-limit response.
struct LDAPNumValuesAttr {
    char *nva_attr;
    int nva_limit;
    int nva_count;
    struct LDAPNumValuesAttr *nva_next;
};
// A value-limit response: the entry and its limited attributes, in reverse order.
struct LDAPNumValuesResponse {
    char *nv_dn;
    struct LDAPNumValuesAttr *nv_attrs;
};

// Records and lists. Controls made here are released with ldap_control_free, lists with
// ldap_controls_free.
int ldap_alloc_control(LDAPControl **out);
int ldap_set_control(LDAPControl *ctrl, const char *oid, uint32_t len, const char *value,
                     int critical);
int ldap_create_control(LDAPControl **out, const char *oid, uint32_t len, const char *value,
                        int critical);
void ldap_control_free(LDAPControl *ctrl);
void ldap_controls_free(LDAPControl **list);
int count_controls(LDAPControl **list);
int ldap_count_controls(LDAPControl **list);
int any_are_critical(LDAPControl **list);
int ldap_alloc_empty_control_list(int slots, LDAPControl ***out);
void ldap_free_empty_control_list(LDAPControl ***list);
int ldap_insert_control(LDAPControl *ctrl, LDAPControl ***list);
int ldap_add_control(const char *oid, uint32_t len, const char *value, int critical,
                     LDAPControl ***list);
int ldap_remove_control(LDAPControl *ctrl, LDAPControl ***list, int release);
// The destination becomes the input's controls followed by its own; *input is cleared.
int ldap_merge_control_lists(LDAPControl ***dest, LDAPControl ***input);
int ldap_copy_controls(LDAPControl ***out, LDAPControl **list);

// Encoding and decoding.
int put_ctrls_into_ber(BerElement *ber, LDAPControl **list);
// The octets put_ctrls_into_ber is expected to write for list (0 for none), for sizing a request.
size_t ctrls_encoded_size(LDAPControl **list);
int put_ctrls_into_ber_old(BerElement *ber, LDAPControl **list);
int get_ctrls_from_ber(BerElement *ber, LDAPControl ***out);
int ber_copy_controls(BerElement *dst, BerElement *src);
// Refuses critical client controls with 12; fills an absent server list with a copy of the
// handle's defaults, setting *taken so that the caller releases that copy.
int verify_and_set_controls(LDAP *ld, LDAPControl ***server, LDAPControl **client, int *taken);
int ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry, LDAPControl ***out);
int ldap_get_entry_controls_np(LDAP *ld, LDAPMessage *entry, LDAPControl ***out);
int ldap_get_entry_controls_direct(LDAP *ld, LDAPMessage *entry, LDAPControl ***out);
int ldap_get_bind_controls(LDAP *ld, LDAPControl ***out);
int ldap_get_bind_controls_direct(LDAP *ld, LDAPControl ***out);
int ldap_set_bind_controls_direct(LDAP *ld, LDAPControl **list);

// Paged results. *cookie is the caller's, released with ber_bvfree.
int ldap_create_page_control(LDAP *ld, int page_size, struct berval *cookie, char critical,
                             LDAPControl **out);
int ldap_parse_page_control(LDAP *ld, LDAPControl **list, int *size, struct berval **cookie);

// Server-side sorting.
int ldap_create_sort_keylist(LDAPsortkey ***out, const char *keys_text);
void ldap_free_sort_keylist(LDAPsortkey **keys);
int ldap_create_sort_control(LDAP *ld, LDAPsortkey **keys, char critical, LDAPControl **out);
// *attribute is the caller's, released with ldap_memfree.
int ldap_parse_sort_control(LDAP *ld, LDAPControl **list, unsigned long *result, char **attribute);

int ldap_create_persistentsearch_control(LDAP *ld, int change_types, int changes_only,
                                         int return_ecs, char critical, LDAPControl **out);
int ldap_parse_entrychange_control(LDAP *ld, LDAPControl **list, int *change_type,
                                   char **previous_dn, int *has_change_number, int *change_number);
int ldap_create_proxyauth_control(LDAP *ld, const char *dn, int critical, LDAPControl **out);
int ldap_proxy_control(char **dn_out, const char *dn, LDAPControl ***list);
int ldap_proxy_dn_prefix(char **out, const char *dn);
int using_java_proxied_auth_control_encoding(void);
int ldap_create_assertion_control(LDAP *ld, const char *filter, int critical, LDAPControl **out);
int ldap_create_vlv_control(LDAP *ld, LDAPVLVInfo *info, LDAPControl **out);
int ldap_parse_vlv_control(LDAP *ld, LDAPControl **list, unsigned long *target_pos,
                           unsigned long *list_count, struct berval **context, int *result);
LDAPControl *ldap_create_chaining_audit_control(char **list, const char *s, int critical);
LDAPControl *ldap_create_group_control_from_list(char **groups, int normalized);
LDAPControl *ldap_create_group_control(struct berval *value);
int ldap_create_modify_groups_only_control(LDAP *ld, LDAPControl **out);
int ldap_create_omit_group_referential_integrity_control(LDAP *ld, LDAPControl **out);
LDAPControl *ldap_create_transaction_control(const char *id);
int ldap_create_limit_num_values_control(LDAP *ld, int max_values, int max_entry_values, int flag,
                                         int critical, LDAPControl **out);
int ldap_parse_limit_num_values_response(LDAP *ld, LDAPControl **list,
                                         struct LDAPNumValuesResponse **out);
void ldap_free_limit_num_values_response(struct LDAPNumValuesResponse **response);
int ldap_create_return_deleted_objects_control(LDAP *ld, int flag, LDAPControl **out);

#endif
