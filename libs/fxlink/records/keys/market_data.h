// Interned keys of depth-quote fields and the quote records (records/keys.h).
#pragma once

#define FX_KEY_GROUP "records/keys/market_data.def"
#include "records/keys/group_declarations.h"
