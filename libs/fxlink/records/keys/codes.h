// Interned keys of CTP code values and other key texts that are no C++ identifiers (records/keys.h).
#pragma once

#define FX_KEY_GROUP "records/keys/codes.def"
#include "records/keys/group_declarations.h"
