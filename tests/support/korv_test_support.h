// Small helpers shared by the test programs.
#ifndef KORV_TEST_SUPPORT_H
#define KORV_TEST_SUPPORT_H

#include <string>

namespace korvtest {

// A fresh directory under the system temporary directory, removed with remove_tree.
std::string make_temp_dir(const char *tag);
void remove_tree(const std::string &path);

} // namespace korvtest

#endif
