// Copyright Vimo. Fuzz target: a tar image mounted in the in-memory file
// system, and what the mounted tree is then used for. The image is mounted
// as it is on the root of one context (as the default files are), and with
// its header checksums made right (so that mutations get past the checksum
// to the rest of the mount) on a memfs mounted under another; every
// directory of what got mounted is listed, every name looked up, every file
// opened, read, sought and read again, and the memfs is unmounted.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "util/str.h"
#include "util/tar.h"
#include "util/thread.h"
#include "util/vfs.h"
#include "util/zerrno.h"

// The fuzzer runs on one thread: util/thread is Windows-only, and the
// descriptor table's lock needs only its once-flag.
void thread_once(thread_once_t *o, void (*fn)(void *arg), void *arg)
{
    if (o->state != 2) {
        o->state = 2;
        fn(arg);
    }
}

namespace {

std::string some_file; // one file of the tree that could be opened

// What a file reads through a descriptor must be what its size says, the
// same twice over, and the same as vfs_read_all gives.
void check_file(vfs *v, const std::string &path, int64_t size)
{
    int fd = vfs_open(v, path.c_str(), Z_O_RDONLY, 0);
    if (fd < 0)
        return; // a member's mode may deny reading
    some_file = path;
    std::string first;
    char buf[700]; // not a divisor of the block size
    for (int64_t n; (n = vfs_read(fd, buf, sizeof(buf))) > 0;)
        first.append(buf, (size_t)n);
    if ((int64_t)first.size() != size)
        abort();
    z_stat_t st;
    if (vfs_fstat(fd, &st) || st.size != size)
        abort();
    int64_t mid = size / 2;
    if (vfs_lseek(fd, mid, SEEK_SET) != mid)
        abort();
    std::string rest;
    for (int64_t n; (n = vfs_read(fd, buf, sizeof(buf))) > 0;)
        rest.append(buf, (size_t)n);
    if (rest != first.substr((size_t)mid))
        abort();
    if (vfs_lseek(fd, 1, SEEK_END) != size + 1 || vfs_read(fd, buf, 1) != 0)
        abort();
    if (vfs_write(fd, "x", 1) != -1) // an archive's files are read-only
        abort();
    vfs_close(fd);
    char *all = nullptr;
    int64_t len = -1;
    vfs_read_all(v, &all, path.c_str(), &len);
    if (std::string(all, (size_t)len) != first)
        abort();
    str_free(&all);
}

// Lists `dir` and everything below it; every listed name must be found.
void walk_tree(vfs *v, const std::string &dir, int depth)
{
    char **names = nullptr;
    if (!vfs_scandir(v, &names, dir.c_str()) || depth > 200) {
        lines_free(&names);
        return;
    }
    for (char **n = names; *n; n++) {
        std::string path = dir + (dir.back() == '/' ? "" : "/") + *n;
        z_stat_t st;
        if (vfs_stat(v, path.c_str(), &st))
            abort();
        if (Z_S_ISDIR(st.mode)) {
            // "." stays, ".." comes back to the directory listed
            memfs_node *self = memfs_eval_path(v, path.c_str(), 0);
            if (memfs_eval_path(v, (path + "/.").c_str(), 0) != self ||
                memfs_eval_path(v, (path + "/..").c_str(), 0) != memfs_eval_path(v, dir.c_str(), 0))
                abort();
            int fd = vfs_open(v, path.c_str(), Z_O_RDONLY, 0);
            char c;
            if (fd < 0 || vfs_read(fd, &c, 1) != -1)
                abort();
            vfs_close(fd);
            walk_tree(v, path, depth + 1);
        } else {
            // a file is no directory to look in
            if (memfs_eval_path(v, (path + "/x").c_str(), 0) || zerrno_get() != Z_ENOTDIR)
                abort();
            check_file(v, path, st.size);
        }
    }
    lines_free(&names);
}

// Writes the right checksum into every header the mount would read.
void checksums_mend(uint8_t *img, size_t size)
{
    for (size_t off = 0; off + 512 <= size && !tar_block_is_zero(img + off);) {
        uint8_t *h = img + off;
        char sum[8];
        snprintf(sum, sizeof(sum), "%06o", tar_checksum(h));
        memcpy(h + 148, sum, 7);
        h[155] = ' ';
        uint64_t len = tar_octal((const char *)h + 124, 12);
        off += 512;
        if (h[156] == '0' || h[156] == 'L') {
            if (len > size - off)
                break;
            off += (size_t)tar_round_up(len);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The image is read in place: a heap copy of exactly its length lets the
    // sanitizer see any read past its end.
    uint8_t *img = (uint8_t *)malloc(size ? size : 1);
    memcpy(img, data, size);

    // On the root of a context, as the default files are mounted.
    vfs *v = vfs_new();
    if (!tar_mount(v, "/", img, (int64_t)size))
        walk_tree(v, "/", 0);
    vfs_free(v);

    // Under a mounted memfs, which is unmounted afterwards.
    checksums_mend(img, size);
    v = vfs_new();
    if (vfs_mkdir(v, "/outer", 0777) || vfs_mkdir(v, "/outer/m", 0777) ||
        vfs_mount_memfs(v, "/outer/m"))
        abort();
    some_file.clear();
    if (!tar_mount(v, "/outer/m", img, (int64_t)size))
        walk_tree(v, "/outer/m", 0);
    if (memfs_eval_path(v, "/outer/m/..", 0) != memfs_eval_path(v, "/outer", 0))
        abort();
    // an open file keeps the memfs mounted
    if (!some_file.empty()) {
        int fd = vfs_open(v, some_file.c_str(), Z_O_RDONLY, 0);
        if (fd < 0 || vfs_unmount(v, "/outer/m") != -1 || zerrno_get() != VFS_EBUSY)
            abort();
        vfs_close(fd);
    }
    // nothing of the archive lands outside the mount
    char **names = nullptr;
    if (lines_count(vfs_scandir(v, &names, "/")) != 1 ||
        lines_count(vfs_scandir(v, &names, "/outer")) != 1)
        abort();
    lines_free(&names);
    if (vfs_unmount(v, "/outer/m"))
        abort();
    if (lines_count(vfs_scandir(v, &names, "/outer/m")) != 0)
        abort();
    lines_free(&names);
    vfs_free(v);
    free(img);
    return 0;
}
