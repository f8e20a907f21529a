#!/usr/bin/env python3
"""Source checker for the library's house rules, run by tools/test.sh.

In the library's code (src/, korvldap/): no classes, no new/delete, no exceptions, no std::
other than the atomics, and every trace call behind a cheap level test. In the whole tree: no
words that belong to the design documents rather than to the code.

    tools/checksrc.py [root]      prints file:line: message, exits 1 when it found anything
"""

import os
import re
import subprocess
import sys

LIBRARY_DIRS = ("src/", "korvldap/")
CODE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".c")

# Written with character classes so that this file does not match its own patterns.
DOC_WORDS = re.compile(r"\bs[p]ec(ification)?\b|\bs[p]ec\.md\b|\bp[a]rts? [0-9]+\.[0-9]+\b", re.I)
DOC_WORDS_OK = re.compile(r"cipher s[p]ec|type s[p]ec|format s[p]ec|s[p]ec(ifier|ifies|ified|ify)", re.I)
DOC_WORDS_MD = re.compile(r"\bs[p]ecification\b|\bp[a]rts? [0-9]+\.[0-9]+\b", re.I)
DOC_FILE_NAMES = re.compile(r"(^|/|_|-)s[p]ec(ification)?([._-]|$)|p[a]rt[-_ ]?[0-9]", re.I)

BANNED = [
    (re.compile(r"(?<!enum )\bclass\b"), "no classes in the library"),
    (re.compile(r"\bnew\b"), "no operator new: use malloc/calloc"),
    (re.compile(r"\bdelete\b"), "no operator delete: use free"),
    (re.compile(r"\b(throw|try|catch)\b"), "no exceptions: return a result code"),
    (re.compile(r"\bstd::(?!atomic\b|atomic_|memory_order)"), "no std:: except the atomics"),
]

TRACE_CALL = re.compile(r"\bPrintDebug(Va|Dump)?\s*\(")
TRACE_GUARD = re.compile(r"\bif\s*\((?:[^;{}]*\bldap_debug\b|[^;{}]*\bLDAP_TRACE_ON\s*\(\s*\))")
DECLARATION = re.compile(r"\b(void|int|unsigned|char)\s*\**\s*$")

# The trace facility itself: its internal calls run after the level test of their caller.
TRACE_IMPLEMENTATION = "src/libraries/libldap/debug.cpp"


def strip_code(text, comments=True):
    """Blanks out comments (unless told to keep them) and the contents of string and character
    literals, keeping every newline so that offsets still give the right line."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i) or text.startswith("/*", i):
            if text[i + 1] == "/":
                j = text.find("\n", i)
                j = n if j < 0 else j
            else:
                j = text.find("*/", i + 2)
                j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]) if comments else text[i:j])
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2 : j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def statement_start(code, pos):
    """Offset just after the last ';', '{' or '}' before pos."""
    return max(code.rfind(";", 0, pos), code.rfind("{", 0, pos), code.rfind("}", 0, pos)) + 1


def guarded_blocks(code):
    """For every '{' offset: whether the block it opens is (or lies inside) a block whose
    statement head is an if on the trace level. Returns a list of (open, close, guarded)."""
    blocks, stack = [], []
    for m in re.finditer(r"[{}]", code):
        if m.group() == "{":
            head = code[statement_start(code, m.start()) : m.start()]
            stack.append((m.start(), bool(TRACE_GUARD.search(head))))
        elif stack:
            start, guarded = stack.pop()
            blocks.append((start, m.start(), guarded))
    return blocks


def check_library_file(path, text, problems):
    code = strip_code(text.replace("\\\n", " \n"))
    # Preprocessor lines other than macro bodies (#include <new> and the like) are not code.
    code = re.sub(r"(?m)^[ \t]*#[ \t]*(include|pragma|error|warning)\b.*$",
                  lambda m: " " * len(m.group()), code)
    for pattern, message in BANNED:
        for m in pattern.finditer(code):
            problems.append(f"{path}:{line_of(code, m.start())}: {message}")
    if path == TRACE_IMPLEMENTATION:
        return
    blocks = guarded_blocks(code)
    for m in TRACE_CALL.finditer(code):
        pos = m.start()
        if DECLARATION.search(code[max(0, pos - 40) : pos]):
            continue
        head = code[statement_start(code, pos) : pos]
        if TRACE_GUARD.search(head):
            continue
        if any(start < pos < end and guarded for start, end, guarded in blocks):
            continue
        problems.append(f"{path}:{line_of(code, pos)}: trace call without a level test "
                        "(use LDAP_TRACE or guard it with LDAP_TRACE_ON())")


def check_doc_words(path, text, problems):
    """Code, comments and prose; in C and C++ files not the string literals, which hold the
    library's own messages and trace texts word for word."""
    markdown = path.endswith(".md")
    if path.endswith(CODE_SUFFIXES):
        text = strip_code(text, comments=False)
    for number, line in enumerate(text.splitlines(), 1):
        if markdown:
            hit = DOC_WORDS_MD.search(line)
        else:
            hit = DOC_WORDS.search(line) and not DOC_WORDS_OK.search(line)
        if hit:
            problems.append(f"{path}:{number}: speaks of the design documents; "
                            "say what the code does instead")


def tree_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others",
                              "--exclude-standard", "-z"], check=True, capture_output=True).stdout
        return [f for f in out.decode().split("\0") if f and os.path.isfile(os.path.join(root, f))]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for d, subdirs, files in os.walk(root):
            subdirs[:] = [s for s in subdirs if not s.startswith((".git", "build"))]
            found += [os.path.relpath(os.path.join(d, f), root) for f in files]
        return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = []
    for path in sorted(tree_files(root)):
        if DOC_FILE_NAMES.search(path):
            problems.append(f"{path}:1: file name speaks of the design documents")
        try:
            with open(os.path.join(root, path), "rb") as f:
                data = f.read()
        except OSError:
            continue
        if b"\0" in data:
            continue
        text = data.decode("utf-8", errors="replace")
        check_doc_words(path, text, problems)
        if path.startswith(LIBRARY_DIRS) and path.endswith(CODE_SUFFIXES):
            check_library_file(path, text, problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
