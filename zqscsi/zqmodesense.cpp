#include "zqscsi.h"
