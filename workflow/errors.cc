#include "workflow/errors.h"
