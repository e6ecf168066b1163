#include "agent/errors.h"
