// _router_core: the stand-alone module of one facility.
#include "extension/standalone_module.h"

KESTRUNE_STANDALONE_MODULE(_router_core, "", kestrune::fill_router_module)
