// Copyright Vimo. Test helpers: fixture files made at build time and fresh
// scratch directories.
#pragma once
#include <string>

// Contents of build-dir/testdata/NAME ("" when missing).
std::string testdata_read(const char *name);
// A fresh, empty directory under the temporary directory, named after the
// running test.
std::string scratch_dir(void);
