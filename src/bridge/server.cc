#include "bridge/server.h"
