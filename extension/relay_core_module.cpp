// _relay_core: the stand-alone module of one facility.
#include "extension/standalone_module.h"
#include "relay_core/src/lib.h"

KESTRUNE_STANDALONE_MODULE(_relay_core, "Python module definition.", kestrune::fill_relay_module)
