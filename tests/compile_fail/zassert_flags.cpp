// Copyright Vimo. An assertion given a flags constant where the module index
// belongs would log under "other": the compiler must refuse it.
#include "util/zerr.h"

void check(int n)
{
    zassert(ZM_INSTALL, n <= 3);
}
