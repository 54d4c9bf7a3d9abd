// Interned keys of the names of CTP requests and callbacks, and of their arguments (records/keys.h).
#pragma once

#define FX_KEY_GROUP "records/keys/calls.def"
#include "records/keys/group_declarations.h"
