// Help text and manual page of a tool from its one UsageDoc: see usage.h.
#include "usage.h"

#include <cctype>

namespace {

constexpr size_t kTermColumn = 20; // where the text of an item starts in --help

void print_help_item(FILE *out, const UsageItem &item) {
    fprintf(out, "  %-*s", static_cast<int>(kTermColumn - 2), item.term.c_str());
    if (item.term.size() >= kTermColumn - 2)
        fprintf(out, "\n%*s", static_cast<int>(kTermColumn), "");
    for (char c : item.text) {
        fputc(c, out);
        if (c == '\n')
            fprintf(out, "%*s", static_cast<int>(kTermColumn), "");
    }
    fputc('\n', out);
}

// Text as roff reads it: backslashes and minus signs escaped, a line that would start with a
// control character ('.' or '\'') protected.
std::string roff(const std::string &text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        line_start = c == '\n';
    }
    return out;
}

// Paragraphs separated by an empty line, as .PP paragraphs.
void print_man_text(FILE *out, const std::string &text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\n\n", pos);
        std::string para = text.substr(pos, end == std::string::npos ? end : end - pos);
        while (!para.empty() && para.back() == '\n')
            para.pop_back();
        if (!para.empty())
            fprintf(out, ".PP\n%s\n", roff(para).c_str());
        if (end == std::string::npos)
            break;
        pos = end + 2;
    }
}

// An item's text filled as roff fills it, except that a line holding a sub-item of its own
// ("name  what it is", two blanks apart) starts a new line as in --help.
void print_man_item(FILE *out, const UsageItem &item) {
    fprintf(out, ".TP\n.B \"%s\"\n", roff(item.term).c_str());
    std::string text = roff(item.text);
    size_t pos = 0;
    for (;;) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? nl : nl - pos);
        if (pos > 0 && line.find("  ") != std::string::npos)
            fputs(".br\n", out);
        fprintf(out, "%s\n", line.c_str());
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
}

std::string upper(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

void usage_print_help(FILE *out, const UsageDoc &doc) {
    fprintf(out, "usage: %s %s\n", doc.name.c_str(), doc.synopsis.c_str());
    for (const UsageSection &s : doc.sections) {
        fputc('\n', out);
        if (!s.title.empty())
            fprintf(out, "%s:\n", s.title.c_str());
        if (!s.text.empty()) {
            fputs(s.text.c_str(), out);
            if (s.text.back() != '\n')
                fputc('\n', out);
        }
        for (const UsageItem &item : s.items)
            print_help_item(out, item);
    }
}

void usage_print_man(FILE *out, const UsageDoc &doc) {
    fprintf(out, ".TH %s 1 \"\" \"libkorvldap\" \"User Commands\"\n", upper(doc.name).c_str());
    fprintf(out, ".SH NAME\n%s \\- %s\n", roff(doc.name).c_str(), roff(doc.summary).c_str());
    fprintf(out, ".SH SYNOPSIS\n.B %s\n%s\n", roff(doc.name).c_str(), roff(doc.synopsis).c_str());
    for (const UsageSection &s : doc.sections) {
        fprintf(out, ".SH %s\n", s.title.empty() ? "DESCRIPTION" : upper(s.title).c_str());
        print_man_text(out, s.text);
        for (const UsageItem &item : s.items)
            print_man_item(out, item);
    }
}
