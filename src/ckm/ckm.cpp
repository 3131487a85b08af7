// placeholder: the ckm entry points are built here.
#include "gaptimes.h"
