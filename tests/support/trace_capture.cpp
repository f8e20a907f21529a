#include "trace_capture.h"

#include <ctype.h>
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

// The message of a trace line: the text after the first "T<digits> " that starts the line or
// follows a blank (the timestamp, when there is one, comes before it).
static bool line_message(const std::string &line, std::string &message) {
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] != 'T' || (i > 0 && line[i - 1] != ' '))
            continue;
        size_t j = i + 1;
        while (j < line.size() && isdigit((unsigned char)line[j]))
            j++;
        if (j > i + 1 && j < line.size() && line[j] == ' ') {
            message = line.substr(j + 1);
            return true;
        }
    }
    return false;
}

bool TraceCapture::has_line(const std::string &message) const {
    std::string want = message;
    if (!want.empty() && want.back() == '\n')
        want.pop_back();
    std::istringstream in(text());
    std::string line, got;
    while (std::getline(in, line))
        if (line_message(line, got) && got == want)
            return true;
    return false;
}

} // namespace korvtest
