// The documentation of a command-line tool, written once as a table: --help prints it as text
// and --manpage as a manual page (man(7)), which the build writes and installs, so that the
// two cannot disagree. Every tool of tools/ describes itself with one UsageDoc.
#ifndef KORV_TOOLS_USAGE_H
#define KORV_TOOLS_USAGE_H

#include <cstdio>
#include <string>
#include <vector>

// A flag or a command and what it does; a '\n' in text starts a new line in both forms.
struct UsageItem {
    std::string term; // "-b BASE", "--keydb FILE", "stash KEYDB"
    std::string text;
};

// A part of the page: paragraphs (separated by an empty line) and then a list of items.
struct UsageSection {
    std::string title; // "" for the description that follows the usage line
    std::string text;
    std::vector<UsageItem> items = {};
};

struct UsageDoc {
    std::string name;     // the program's name
    std::string summary;  // what it is, in a few words (the NAME line of the page)
    std::string synopsis; // the arguments after the name ("[options] [filter ...]")
    std::vector<UsageSection> sections;
};

// The text of --help: "usage: NAME SYNOPSIS", then each section, items indented in two columns.
void usage_print_help(FILE *out, const UsageDoc &doc);
// The same as a manual page of section 1.
void usage_print_man(FILE *out, const UsageDoc &doc);

#endif
