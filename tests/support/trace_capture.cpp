#include "trace_capture.h"

#include <regex>
#include <sstream>
#include <stdexcept>

#include "debug.h"
#include "korv_test_support.h"

namespace korvtest {

TraceCapture::TraceCapture() : dir_(make_temp_dir("trace")), path_(dir_ + "/trace.log") {
    InitDebug();
    if (setDebugFileName(path_.c_str()) != 0)
        throw std::runtime_error("cannot open the trace file " + path_);
    write_ldap_debug(-1);
}

TraceCapture::~TraceCapture() {
    write_ldap_debug(0);
    setDebugFileName("stderr");
    remove_tree(dir_);
}

std::string TraceCapture::text() const {
    return read_file(path_);
}

bool TraceCapture::has_line(const std::string &message) const {
    std::string want = message;
    if (!want.empty() && want.back() == '\n')
        want.pop_back();
    static const std::regex line_form("^(.*? )?T[0-9]+ (.*)$");
    std::istringstream in(text());
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, line_form) && m[2] == want)
            return true;
    return false;
}

} // namespace korvtest
