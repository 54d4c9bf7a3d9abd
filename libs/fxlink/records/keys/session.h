// Interned keys of login arguments and session attributes (records/keys.h).
#pragma once

#define FX_KEY_GROUP "records/keys/session.def"
#include "records/keys/group_declarations.h"
