// Interned keys of instrument fields, exchanges and instrument classes (records/keys.h).
#pragma once

#define FX_KEY_GROUP "records/keys/instruments.def"
#include "records/keys/group_declarations.h"
