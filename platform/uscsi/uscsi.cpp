#include "uscsi.h"
