// Copyright Vimo. Quoting and splitting of command texts.
#include "util/cmdline.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "util/posix.h"
#include "util/str.h"
#include "util/win_host.h"
#include "util/zerrno.h"

namespace {

// Quotes words for sh, for Windows command lines and for HTTP, and splits command texts back into
// words. The quoting functions leave plain text bare and otherwise build a new block, replacing
// the caller's old text last, so the input may be that very text. cmdline_build puts the Windows
// quoting together into a whole command line. cmdline_parse runs cmdline_split and sorts the words
// into environment, arguments and redirections.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_of(const char *s, const char *extra)
{
    // An empty word does not count as plain, so it gets quotes and does not vanish from the
    // command line.
    if (!*s)
        return false;
    for (; *s; s++) {
        if (!is_alnum(*s) && !strchr(extra, *s))
            return false;
    }
    return true;
}

} // namespace

char *quote_sh(char **out, const char *s)
{
    if (!s)
        s = "";
    // When the input already is the caller's text there is nothing to copy.
    if (all_of(s, "_-./:"))
        return *out == s ? *out : str_cpy(out, s);
    // Room for every character escaped, two quotes and the NUL.
    char *q = (char *)malloc(2 * strlen(s) + 3), *o = q;
    *o++ = '"';
    for (const char *p = s; *p; p++) {
        // The characters that sh still treats specially between double quotes.
        if (strchr("\"$\\`", *p))
            *o++ = '\\';
        *o++ = *p;
    }
    *o++ = '"';
    *o = 0;
    str_free(out);
    return *out = q;
}

char *quote_cmd(char **out, const char *s)
{
    if (!s)
        s = "";
    if (all_of(s, "_-./:'"))
        return *out == s ? *out : str_cpy(out, s);
    size_t n = strlen(s);
    // Worst case: every character doubled, plus the quotes.
    char *q = (char *)malloc(2 * n + 3), *o = q;
    *o++ = '"';
    for (const char *p = s;; p++) {
        size_t bs = 0;
        while (p[bs] == '\\')
            bs++;
        // Backslashes are literal except in front of a quote, where the
        // program's argument parser would read them as escapes: doubling
        // them keeps them backslashes (this includes the closing quote).
        bool before_quote = p[bs] == '"' || !p[bs];
        memset(o, '\\', bs * (before_quote ? 2 : 1));
        o += bs * (before_quote ? 2 : 1);
        p += bs;
        if (!*p)
            break;
        // A quote is doubled, not escaped with a backslash.
        if (*p == '"')
            *o++ = '"';
        *o++ = *p;
    }
    *o++ = '"';
    *o = 0;
    str_free(out);
    return *out = q;
}

char *quote_http_token(char **out, const char *s)
{
    if (!s)
        s = "";
    // Bare means printable ASCII without blanks or HTTP separators. An empty text passes too and
    // stays unquoted, unlike in the other two functions.
    bool bare = true;
    for (const unsigned char *p = (const unsigned char *)s; *p && bare; p++)
        bare = *p >= 33 && *p <= 126 && !strchr("<>@,;:\\\"/[]?={}", *p);
    if (bare)
        return *out == s ? *out : str_cpy(out, s);
    char *q = (char *)malloc(2 * strlen(s) + 3), *o = q;
    *o++ = '"';
    for (const char *p = s; *p; p++) {
        if (*p == '"' || *p == '\\')
            *o++ = '\\';
        *o++ = *p;
    }
    *o++ = '"';
    *o = 0;
    str_free(out);
    return *out = q;
}

char *quote_sh_list(char **out, char *const *words)
{
    char *r = NULL, *q = NULL;
    str_cpy(&r, "");
    for (int i = 0; words && words[i]; i++) {
        if (i)
            str_cat(&r, " ");
        str_cat(&r, quote_sh(&q, words[i]));
    }
    str_free(&q);
    str_free(out);
    return *out = r;
}

char *cmdline_build(char **out, char *const *args, int kind)
{
    char *prog = NULL, *q = NULL, *rest = NULL;
    str_cpy(&prog, args && args[0] ? args[0] : "");
    // Only the program path has its slashes turned; arguments such as /c keep theirs.
    for (char *p = prog; *p; p++) {
        if (*p == '/')
            *p = '\\';
    }
    bool quote_args = kind == CMDLINE_QUOTE_ALL;
    // In this mode arguments are quoted only when the program is cmd, judged by the last path part
    // in any case: C:/x/CMD.EXE counts. Otherwise they are joined as they stand.
    if (kind == CMDLINE_QUOTE_CMD) {
        const char *base = strrchr(prog, '\\');
        base = base ? base + 1 : prog;
        quote_args = !_stricmp(base, "cmd") || !_stricmp(base, "cmd.exe");
    }
    str_cpy(&rest, "");
    for (int i = 1; args && args[0] && args[i]; i++) {
        if (i > 1)
            str_cat(&rest, " ");
        str_cat(&rest, quote_args ? quote_cmd(&q, args[i]) : args[i]);
    }
    quote_cmd(&q, prog);
    char *r = NULL;
    str_fmt(&r, "%s%s%s", q, *rest ? " " : "", rest);
    str_free(&prog);
    str_free(&q);
    str_free(&rest);
    str_free(out);
    return *out = r;
}

int cmdline_split(char ***out, const char *s, int keep)
{
    enum { BETWEEN, WORD, QUOTED } state = BETWEEN;
    char quote = 0;
    char **words = NULL;
    // No word can be longer than the whole text, so one buffer serves for all of them.
    size_t cap = strlen(s ? s : "") + 1, n = 0;
    char *w = (char *)malloc(cap);
    for (const char *p = s ? s : ""; *p; p++) {
        char c = *p;
        if (c == '\\' && p[1]) {
            if (state == BETWEEN)
                state = WORD;
            if (keep)
                w[n++] = c;
            w[n++] = *++p;
            continue;
        }
        switch (state) {
        case BETWEEN:
            if (is_blank(c))
                break;
            state = WORD;
            // fall through
        case WORD:
            if (is_blank(c)) {
                w[n] = 0;
                lines_add(&words, w);
                n = 0;
                state = BETWEEN;
            } else if (c == '"' || c == '\'') {
                quote = c;
                state = QUOTED;
            } else {
                w[n++] = c;
            }
            break;
        case QUOTED:
            // Closing a quote goes back to the word and does not end it: a"b c"d gives ab cd, and
            // "" alone gives an empty word.
            if (c == quote)
                state = WORD;
            else
                w[n++] = c;
            break;
        }
    }
    int rc = 0;
    // An unclosed quote fails the whole text; the words found so far are dropped.
    if (state == QUOTED) {
        lines_free(&words);
        rc = -1;
        zerrno_set(Z_EINVAL);
    } else if (state == WORD) {
        w[n] = 0;
        lines_add(&words, w);
    }
    free(w);
    lines_free(out);
    *out = words;
    return rc;
}

int cmdline_parse(const char *s, char ***env, char ***argv, char ***redir)
{
    char **words = NULL;
    // The lists are freed before the text is read, so s must not point into them. After a failed
    // split they hold nothing.
    lines_free(env);
    lines_free(argv);
    lines_free(redir);
    if (cmdline_split(&words, s, 0))
        return -1;
    int i = 0;
    // Leading NAME=value words are the environment, up to the first word of another form: A=1 prog
    // B=2 puts B=2 among the arguments. A name cannot start with a digit.
    for (; words && words[i]; i++) {
        const char *p = words[i];
        if (!(isalpha((unsigned char)*p) || *p == '_'))
            break;
        while (is_alnum(*p) || *p == '_')
            p++;
        if (*p != '=')
            break;
        lines_add(env, words[i]);
    }
    // The first word that starts with < or >, digits before it allowed, switches for good: in prog
    // a 2>err b, both 2>err and b go to redir.
    bool in_redir = false;
    for (; words && words[i]; i++) {
        const char *p = words[i];
        while (*p >= '0' && *p <= '9')
            p++;
        if (*p == '<' || *p == '>')
            in_redir = true;
        lines_add(in_redir ? redir : argv, words[i]);
    }
    lines_free(&words);
    return 0;
}
