// A toolkit that stops short: "libvtq9ssl.so" has the first operation only, so loading it must
// fail at the second symbol. Its companions are the real ones under the version-9 names.
extern "C" __attribute__((visibility("default"))) int vtq_environment_open(void **env) {
    *env = nullptr;
    return 0;
}
