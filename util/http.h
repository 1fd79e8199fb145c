// Copyright Vimo. HTTP message pieces shared by the runtime's HTTP code.
#pragma once
#include "util/attrib.h"

// Splits a response status line ("HTTP/1.1 200 OK") into "HTTP_VERSION"
// (upper case), "STATUS" (100-999, written canonically) and, when there is
// a third word, "STATUS_PHRASE" (the rest, inner blanks kept). The list is
// emptied first. 0, or -1 with a message on util/http and the list empty.
int http_status_line_parse(const char *line, attrib_t **list);
