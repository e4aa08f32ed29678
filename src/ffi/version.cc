// qo_version: the one function that needs nothing.
#include "qorantis.h"

extern "C" const char* qo_version(void) noexcept { return "1.8.1"; }
