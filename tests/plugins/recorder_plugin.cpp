// A SASL plug-in that records every block it is given and answers as its configured arguments
// say: "rc=N" (the bind's result, default 0), "status=N" (written to the GSSAPI status, row
// 310), "ext=N" (left under row 210). The test reads the record through the korv_recorder_*
// functions, after opening this same library.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ldap_pblock.h"

namespace {

struct Record {
    std::vector<int> ids;           // in the order of the block
    std::map<int, std::string> str; // the string rows, and the integer rows as decimal text
    const void *ld = nullptr;
    const void *status = nullptr;
};

std::mutex lock;
Record last_bind;
Record last_init;
int inits = 0;
std::string last_init_name; // the function name the last initialisation was called with
int binds = 0;
int cleanups = 0;

Record record(const LDAPPluginPB *pb) {
    Record r;
    for (const LDAPLinkElem *e = pb->pb_pairs.ll_first; e != nullptr; e = e->le_next) {
        const LDAPPBPair *pair = static_cast<const LDAPPBPair *>(e->le_data);
        r.ids.push_back(pair->pp_id);
        const void *v = pair->pp_value;
        switch (pair->pp_id) {
        case LDAP_PB_PLUGIN_TYPE:
        case LDAP_PB_HOST:
        case LDAP_PB_BIND_DN:
        case LDAP_PB_BIND_MECHANISM:
            r.str[pair->pp_id] = v != nullptr ? static_cast<const char *>(v) : "<null>";
            break;
        case LDAP_PB_PLUGIN_ARGC:
        case LDAP_PB_GSSAPI_QOP:
        case LDAP_PB_KORV_SSF:
            r.str[pair->pp_id] = std::to_string(reinterpret_cast<intptr_t>(v));
            break;
        case LDAP_PB_PLUGIN_ARGV: {
            std::string words;
            for (char *const *w = static_cast<char *const *>(v); w != nullptr && *w != nullptr; w++)
                words += std::string(words.empty() ? "" : "|") + *w;
            r.str[pair->pp_id] = words;
            break;
        }
        case LDAP_PB_BIND_CRED: {
            const berval *bv = static_cast<const berval *>(v);
            r.str[pair->pp_id] = bv != nullptr ? std::string(bv->bv_val, bv->bv_len) : "<null>";
            break;
        }
        case LDAP_PB_KORV_FUNCS:
            r.str[pair->pp_id] =
                std::to_string(static_cast<const LDAPPluginFuncs *>(v)->pf_version);
            break;
        case LDAP_PB_LD:
            r.ld = v;
            break;
        case LDAP_PB_GSSAPI_STATUS:
            r.status = v;
            break;
        default:
            break;
        }
    }
    return r;
}

int arg_value(const Record &r, const std::string &key, int fallback) {
    auto it = r.str.find(LDAP_PB_PLUGIN_ARGV);
    if (it == r.str.end())
        return fallback;
    std::string words = "|" + it->second + "|";
    size_t at = words.find("|" + key + "=");
    return at == std::string::npos ? fallback : std::stoi(words.substr(at + key.size() + 2));
}

void cleanup(LDAPPluginPB *pb) {
    std::lock_guard<std::mutex> g(lock);
    cleanups++;
}

int bind(LDAPPluginPB *pb) {
    Record r = record(pb);
    const LDAPPluginFuncs *funcs = ldap_plugin_pblock_funcs(pb);
    int rc = arg_value(r, "rc", 0);
    if (r.status != nullptr)
        *static_cast<int *>(const_cast<void *>(r.status)) = arg_value(r, "status", 0);
    int ext = arg_value(r, "ext", 0);
    if (ext != 0)
        funcs->pf_pblock_set(pb, LDAP_PB_GSSAPI_EXTERROR,
                             reinterpret_cast<void *>(static_cast<intptr_t>(ext)));
    funcs->pf_pblock_set(pb, LDAP_PB_PLUGIN_CLEANUP_FN, reinterpret_cast<void *>(cleanup));
    std::lock_guard<std::mutex> g(lock);
    last_bind = r;
    binds++;
    return rc;
}

std::string ids_text(const Record &r) {
    std::string s;
    for (int id : r.ids)
        s += (s.empty() ? "" : " ") + std::to_string(id);
    return s;
}

thread_local std::string answer;

} // namespace

#define KORV_EXPORT extern "C" __attribute__((visibility("default")))

KORV_EXPORT int ldap_plugin_init(LDAPPluginPB *pb, const char *name) {
    Record r = record(pb);
    const LDAPPluginFuncs *funcs = ldap_plugin_pblock_funcs(pb);
    if (funcs != nullptr)
        funcs->pf_pblock_set(pb, LDAP_PB_PLUGIN_BIND_FN, reinterpret_cast<void *>(bind));
    std::lock_guard<std::mutex> g(lock);
    last_init = r;
    last_init_name = name != nullptr ? name : "<null>";
    inits++;
    return 0;
}

KORV_EXPORT const char *korv_recorder_init_name(void) {
    std::lock_guard<std::mutex> g(lock);
    answer = last_init_name;
    return answer.c_str();
}

// The ids of the last bind's (or initialisation's) block, blank-separated in block order.
KORV_EXPORT const char *korv_recorder_ids(int of_init) {
    std::lock_guard<std::mutex> g(lock);
    answer = ids_text(of_init ? last_init : last_bind);
    return answer.c_str();
}

// A row of the last bind's block as text; "<absent>" when it was not there.
KORV_EXPORT const char *korv_recorder_value(int id) {
    std::lock_guard<std::mutex> g(lock);
    auto it = last_bind.str.find(id);
    answer = it != last_bind.str.end() ? it->second : "<absent>";
    return answer.c_str();
}

KORV_EXPORT const void *korv_recorder_pointer(int id) {
    std::lock_guard<std::mutex> g(lock);
    return id == LDAP_PB_LD ? last_bind.ld : last_bind.status;
}

// Counts of initialisations, binds and clean-ups so far.
KORV_EXPORT int korv_recorder_count(char what) {
    std::lock_guard<std::mutex> g(lock);
    return what == 'i' ? inits : what == 'b' ? binds : cleanups;
}
