// _router_core: the stand-alone module of one facility.
#include "extension/standalone_module.h"
#include "router_core/src/lib.h"

KESTRUNE_STANDALONE_MODULE(_router_core, "The module name must match the name of the library it is built as.",
                           kestrune::fill_router_module)
