// placeholder: the ipcw entry points are built here.
#include "gaptimes.h"
