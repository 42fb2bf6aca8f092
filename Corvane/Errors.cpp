#include "Corvane/Errors.h"
