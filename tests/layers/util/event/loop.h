#include "util/event/task.h"
