// the descriptor layer reaching up
#include "util/event/loop.h"
