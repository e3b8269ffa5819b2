// _kestrune_gpu: the stand-alone module of one facility.
#include "extension/standalone_module.h"
#include "gpu_detect/lib.h"

KESTRUNE_STANDALONE_MODULE(_kestrune_gpu, "", kestrune::fill_gpu_module)
