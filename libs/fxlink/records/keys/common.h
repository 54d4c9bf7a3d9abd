// Interned keys of the fields that most CTP records carry (records/keys.h).
#pragma once

#define FX_KEY_GROUP "records/keys/common.def"
#include "records/keys/group_declarations.h"
