// _kestrune_core: the stand-alone module of one facility.
#include "extension/standalone_module.h"
#include "kestrune_core/src/lib.h"

KESTRUNE_STANDALONE_MODULE(_kestrune_core, "", kestrune::fill_core_module)
