// Interned keys of margin and commission rate fields (records/keys.h).
#pragma once

#define FX_KEY_GROUP "records/keys/rates.def"
#include "records/keys/group_declarations.h"
