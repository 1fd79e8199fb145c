#include "util/event/loop.h"
#include "pkg/install/steps.h"
