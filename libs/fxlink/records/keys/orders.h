// Interned keys of order, order-action and order-statistics fields (records/keys.h).
#pragma once

#define FX_KEY_GROUP "records/keys/orders.def"
#include "records/keys/group_declarations.h"
