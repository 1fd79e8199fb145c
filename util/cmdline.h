// Copyright Vimo. Quoting and splitting of command texts: POSIX shell words,
// Windows command lines and HTTP tokens, and the word splitter that reads
// commands back. Pure text work, built for the Linux host too (the fuzz
// targets).
#pragma once

// Quoting. Each replaces the dynamic string *out (which may be the text
// itself) and returns it.
// Shell word: bare when made only of letters, digits and "_-./:", else in
// double quotes with \ before " $ \ and `.
char *quote_sh(char **out, const char *s);
// Windows command-line word: bare when made only of letters, digits and
// "_-./:'", else in double quotes with inner quotes doubled (and the
// backslashes in front of a quote doubled, so that they stay backslashes).
char *quote_cmd(char **out, const char *s);
// HTTP token, or a quoted string when the text holds separators, controls,
// blanks or bytes above 126. An empty text stays empty.
char *quote_http_token(char **out, const char *s);
// The words through quote_sh, joined by single spaces.
char *quote_sh_list(char **out, char *const *words);
enum { CMDLINE_QUOTE_NONE = 0, CMDLINE_QUOTE_CMD = 1, CMDLINE_QUOTE_ALL = 2 };
// Command line from args[0] (the program, slashes turned into backslashes,
// always through quote_cmd) and the other arguments, quoted with quote_cmd
// for CMDLINE_QUOTE_ALL, or for CMDLINE_QUOTE_CMD when the program is
// cmd/cmd.exe; otherwise taken as they are.
char *cmdline_build(char **out, char *const *args, int kind);

// Splits a command text into words: blanks separate, "..." and '...' group,
// a backslash takes the next character literally (and is itself dropped
// unless `keep`). *out is replaced. 0, or -1 for an unterminated quote.
int cmdline_split(char ***out, const char *s, int keep);
// Splits and classifies: leading NAME=value words go to *env, the words from
// the first one that starts with [digits]< or [digits]> to *redir, the ones
// between to *argv. Each list is replaced. 0 or -1.
int cmdline_parse(const char *s, char ***env, char ***argv, char ***redir);
