// Copyright Vimo. POSIX extended regular expressions with the runtime's
// additions: a leading "\i" for case-insensitive matching, "\r" "\n" "\t"
// escapes, and word boundaries written "\<" "\>" or "[[:<:]]" "[[:>:]]".
#pragma once

struct z_regex;
enum { Z_RE_QUIET = 1 };
// Compiles `pattern`; null when refused (raises "regex_compiling" unless
// Z_RE_QUIET is given).
z_regex *z_regex_compile(const char *pattern, int flags);
void z_regex_free(z_regex *re);
// 1 on a match, 0 otherwise. With `groups` (a string list, freed first), the
// whole match and each capture group are returned; groups that did not take
// part yield "".
int z_regex_match(z_regex *re, const char *text, char ***groups);
// Compiles, matches once and frees.
int z_regex_test(const char *pattern, const char *text);
// A glob turned into an anchored expression with an optional leading "./":
// "*" any run without "/", "**" any run, "?" one character but "/", "." itself.
char *z_glob_to_regex(const char *glob);
