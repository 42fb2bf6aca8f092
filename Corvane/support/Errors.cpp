#include "Corvane/support/Errors.h"
