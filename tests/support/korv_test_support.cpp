#include "korv_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace korvtest {

std::string make_temp_dir(const char *tag) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/korv-" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    return tmpl;
}

void remove_tree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

} // namespace korvtest
