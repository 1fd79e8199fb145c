// the base reaching up
#include "util/io/desc.h"
