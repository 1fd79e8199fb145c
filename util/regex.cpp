// Copyright Vimo. POSIX extended regular expressions compiled by TRE, after a
// translation of the runtime's own escapes and of the two spellings of word
// boundaries into the one the library understands.
#include "util/regex.h"

#include <stdlib.h>
#include <string.h>

#include <tre/tre.h>

#include "util/posix.h"
#include "util/zerr.h"

// Compiles, matches and frees extended regular expressions, and turns globs into expression text
// for the same compiler. A pattern goes through regex_translate before tre_regcomp sees it; the
// word-boundary spelling used there is found by wb_probe and then kept for the whole process. A
// compiled z_regex belongs to the caller until z_regex_free. Group lists from z_regex_match are
// null-terminated arrays of malloc'd strings, which a later match through the same list variable
// frees.
struct z_regex {
    regex_t re;
};

namespace {

// Spelling of word boundaries that the library takes; probed at first use.
enum { WB_UNKNOWN, WB_BACKSLASH, WB_BRACKET };
volatile int wb_form = WB_UNKNOWN;

// That the library accepts a pattern does not prove it reads it as a boundary. The form counts if
// "A" is found at the start of the text and after a space, but not after an underscore, which is a
// word character.
bool probe_form(const char *pattern)
{
    regex_t re;
    if (tre_regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB))
        return false;
    bool ok = !tre_regexec(&re, "A", 0, NULL, 0) &&
        !tre_regexec(&re, " A", 0, NULL, 0) &&
        tre_regexec(&re, "_A", 0, NULL, 0) == REG_NOMATCH;
    tre_regfree(&re);
    return ok;
}

int wb_probe(void)
{
    if (wb_form != WB_UNKNOWN)
        return wb_form;
    // Two threads may both probe; they reach the same answer.
    if (probe_form("\\<A"))
        wb_form = WB_BACKSLASH;
    else if (probe_form("[[:<:]]A"))
        wb_form = WB_BRACKET;
    else
        zexit(ZM_UTIL_STR, "regexp does not support word boundaries");
    return wb_form;
}

// The library's expression for `pattern`; sets *icase for a leading "\i".
char *regex_translate(const char *pattern, int *icase)
{
    const char *p = pattern;
    *icase = 0;
    if (p[0] == '\\' && p[1] == 'i') {
        *icase = 1;
        p += 2;
    }
    bool backslash = wb_probe() == WB_BACKSLASH;
    const char *bow = backslash ? "\\<" : "[[:<:]]";
    const char *eow = backslash ? "\\>" : "[[:>:]]";
    // A boundary grows from two bytes to at most seven.
    char *out = (char *)malloc(strlen(p) * 4 + 1);
    if (!out)
        return NULL;
    char *o = out;
    while (*p) {
        const char *rep = NULL;
        size_t skip = 1;
        // A backslash takes the next byte along, so in an escaped backslash followed by "n" the
        // "n" stays a plain letter. A lone backslash at the end has no partner and is copied as
        // one byte. Brackets are not tracked, so a "\t" inside a bracket expression becomes a tab
        // too.
        if (p[0] == '\\' && p[1]) {
            skip = 2;
            switch (p[1]) {
            case 'r': rep = "\r"; break;
            case 'n': rep = "\n"; break;
            case 't': rep = "\t"; break;
            case '<': rep = bow; break;
            case '>': rep = eow; break;
            }
        } else if (!strncmp(p, "[[:<:]]", 7)) {
            rep = bow;
            skip = 7;
        } else if (!strncmp(p, "[[:>:]]", 7)) {
            rep = eow;
            skip = 7;
        }
        if (rep) {
            size_t n = strlen(rep);
            memcpy(o, rep, n);
            o += n;
        } else {
            memcpy(o, p, skip);
            o += skip;
        }
        p += skip;
    }
    *o = 0;
    return out;
}

void groups_free(char ***groups)
{
    if (!*groups)
        return;
    for (char **g = *groups; *g; g++)
        free(*g);
    free(*groups);
    *groups = NULL;
}

} // namespace

z_regex *z_regex_compile(const char *pattern, int flags)
{
    int icase;
    char *expr = regex_translate(pattern, &icase);
    z_regex *re = (z_regex *)calloc(1, sizeof(*re));
    // Stands until tre_regcomp runs, so a failed allocation of either piece takes the same error
    // path as a refused pattern.
    int err = REG_ESPACE;
    if (expr && re) {
        err = tre_regcomp(&re->re, expr,
            REG_EXTENDED | (icase ? REG_ICASE : 0));
    }
    free(expr);
    if (!err)
        return re;
    // Plain free is enough here, since the library holds nothing for an expression it did not
    // compile.
    free(re);
    zerrno_set(Z_EINVAL);
    if (!(flags & Z_RE_QUIET)) {
        zerr_perr(ZM_UTIL_STR, "regex_compiling", 1, L_ERR,
            "error compiling %s regex", pattern);
    }
    return NULL;
}

void z_regex_free(z_regex *re)
{
    if (!re)
        return;
    tre_regfree(&re->re);
    free(re);
}

int z_regex_match(z_regex *re, const char *text, char ***groups)
{
    if (!groups)
        return !tre_regexec(&re->re, text, 0, NULL, 0);
    groups_free(groups);
    // Slot 0 is the whole match. Four groups give n = 5, and the 6 zeroed pointers allocated for
    // the list leave a null one to end it.
    size_t n = re->re.re_nsub + 1;
    regmatch_t *m = (regmatch_t *)calloc(n, sizeof(*m));
    if (!m)
        return 0;
    if (tre_regexec(&re->re, text, n, m, 0)) {
        free(m);
        return 0;
    }
    char **list = (char **)calloc(n + 1, sizeof(*list));
    for (size_t i = 0; list && i < n; i++) {
        size_t len = m[i].rm_so < 0 ? 0 : (size_t)(m[i].rm_eo - m[i].rm_so);
        if (!(list[i] = (char *)malloc(len + 1))) {
            // The failed slot is null and so ends the list: the strings made so far are freed and
            // list becomes null, which also stops the loop.
            groups_free(&list);
            break;
        }
        if (len)
            memcpy(list[i], text + m[i].rm_so, len);
        list[i][len] = 0;
    }
    free(m);
    *groups = list;
    return 1;
}

int z_regex_test(const char *pattern, const char *text)
{
    z_regex *re = z_regex_compile(pattern, 0);
    if (!re)
        return 0;
    int rc = z_regex_match(re, text, NULL);
    z_regex_free(re);
    return rc;
}

char *z_glob_to_regex(const char *glob)
{
    static const char head[] = "^(\\./)?";
    // A single "*" turns into the longest replacement, five bytes.
    char *out = (char *)malloc(sizeof(head) + strlen(glob) * 5 + 2);
    if (!out)
        return NULL;
    strcpy(out, head);
    char *o = out + strlen(out);
    for (const char *p = glob; *p; p++) {
        const char *rep;
        char one[2] = {*p, 0};
        // Must be tested before the single star. The extra p++ eats the second star, so "***"
        // gives ".*" and then "[^/]*".
        if (p[0] == '*' && p[1] == '*') {
            rep = ".*";
            p++;
        } else if (*p == '*') {
            rep = "[^/]*";
        } else if (*p == '?') {
            rep = "[^/]";
        } else if (*p == '.') {
            rep = "\\.";
        } else {
            rep = one;
        }
        size_t n = strlen(rep);
        memcpy(o, rep, n);
        o += n;
    }
    strcpy(o, "$");
    return out;
}
