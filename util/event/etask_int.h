// Copyright Vimo. What the etask engine's files share, not for its callers.
#pragma once
#include <stddef.h>

#include "util/event/etask.h"

namespace etask_impl {

// A frame's state, with the state it came from when that differs, in BUF.
const char *transition(etask_frame_t *f, char *buf, size_t size);

} // namespace etask_impl
