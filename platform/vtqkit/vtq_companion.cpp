// The toolkit's three companion libraries (system services, message syntax, base crypto).
// OpenSSL provides all three in this toolkit, so each companion only marks its presence; the
// library loads them because a toolkit installation is complete only with all four.
#define VTQ_EXPORT extern "C" __attribute__((visibility("default")))

VTQ_EXPORT const char *vtq_companion_name(void) {
    return VTQ_COMPANION_NAME;
}
