// placeholder: the kmw entry points are built here.
#include "gaptimes.h"
