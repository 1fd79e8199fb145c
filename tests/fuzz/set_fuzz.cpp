// Copyright Vimo. Fuzz target: the configuration tree driven by a script of
// lines: "s PATH VALUE" sets, "o PATH" opens a handle there (both through
// the root's handle, while it is open), "g PATH" reads, "c" closes the newest
// handle, "r" closes the root's handle, "t" writes the conf text, "p" names
// the newest handle's node (these through the newest handle). What the tree
// treats as programming errors is left out: empty elements, "..", a
// trailing backslash, and creating under a node that a change took out of
// the handle's layers (a handle that only keeps its node alive).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "util/set.h"

namespace {

bool path_ok(const std::string &p)
{
    if (p.find("//") != std::string::npos || p.find("..") != std::string::npos)
        return false;
    size_t bs = 0;
    for (size_t i = p.size(); i > 0 && p[i - 1] == '\\'; i--)
        bs++;
    return bs % 2 == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in((const char *)data, size);
    std::vector<set_handle *> handles;
    set_handle *root = nullptr;
    set_new(&root, 1);
    handles.push_back(root);
    size_t pos = 0;
    int steps = 0;
    while (pos < in.size() && steps++ < 200) {
        size_t nl = in.find('\n', pos);
        std::string line = in.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? in.size() : nl + 1;
        if (line.empty() || handles.empty())
            continue;
        std::string arg = line.size() > 2 ? line.substr(2) : "";
        std::string path = arg.substr(0, arg.find(' '));
        std::string value = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
        set_handle *h = handles.back();
        set_handle *writer = handles[0] == root ? root : nullptr;
        if (!path_ok(path) || path.find('\0') != std::string::npos)
            continue;
        // leading "/" and trailing "/" elements: an empty element at the
        // start or end is allowed by the path syntax
        if (path.size() > 1 && path[0] == '/' && path[1] == '/')
            continue;
        switch (line[0]) {
        case 's':
            if (writer && !path.empty() && path.back() != '/')
                set_set(writer, path.c_str(), value.c_str());
            break;
        case 'g':
            set_get_str(h, path.c_str());
            set_get_int(h, path.c_str());
            break;
        case 'o': {
            if (!writer)
                break;
            set_handle *c;
            set_handle_open(&c, writer);
            set_cd(c, path.c_str());
            handles.push_back(c);
            break;
        }
        case 'c':
            if (handles.back() == root)
                root = nullptr;
            set_handle_close(&handles.back());
            handles.pop_back();
            break;
        case 'r':
            if (handles.size() > 1 && handles[0] == root) {
                root = nullptr;
                set_handle_close(&handles[0]);
                handles.erase(handles.begin());
            }
            break;
        case 't':
            set_to_text(h, line.size() > 1 && line[1] == 'i', 1);
            break;
        case 'p':
            set_path(nullptr, set_handle_node(h));
            break;
        }
    }
    while (!handles.empty()) {
        set_handle_close(&handles.back());
        handles.pop_back();
    }
    return 0;
}
