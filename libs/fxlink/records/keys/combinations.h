// Interned keys of combination and combination-leg fields (records/keys.h).
#pragma once

#define FX_KEY_GROUP "records/keys/combinations.def"
#include "records/keys/group_declarations.h"
