// Interned keys of trading-account fields and the account view (records/keys.h).
#pragma once

#define FX_KEY_GROUP "records/keys/account.def"
#include "records/keys/group_declarations.h"
