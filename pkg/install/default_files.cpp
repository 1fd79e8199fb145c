// Copyright Vimo. The default-files archive, linked into initialised data.
#include "pkg/install/default_files.h"

#include "util/vfs.h"
#include "util/zerr.h"

// The archive bytes are placed by the assembler between these two symbols.
extern "C" const unsigned char default_files_tar[];
extern "C" const unsigned char default_files_tar_end[];
asm(".data\n"
    ".balign 16\n"
    ".globl default_files_tar\n"
    "default_files_tar:\n"
    ".incbin \"" DEFAULT_FILES_TAR "\"\n"
    ".globl default_files_tar_end\n"
    "default_files_tar_end:\n"
    ".text\n");

void default_files_mount(void)
{
    if (tar_mount(nullptr, "/", default_files_tar,
        default_files_tar_end - default_files_tar) < 0) {
        zexit(ZM_SVC_LIB, "failed loading vfs_tar_pkg_svc_lib");
    }
}
