// Interned keys of position, position-detail and trade fields (records/keys.h).
#pragma once

#define FX_KEY_GROUP "records/keys/positions.def"
#include "records/keys/group_declarations.h"
