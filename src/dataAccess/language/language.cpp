#include "dataAccess/language/language.h"
